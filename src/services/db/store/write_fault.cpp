#include "db/store/write_fault.hpp"

#include "platform/env.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

namespace veldana::db::store::write_fault {

namespace {

constexpr const char* kName = "veldana-full-disk";

// Set once, before the layer is registered; read by every write after.
struct Layer {
    std::string flag;
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
};

Layer& layer() {
    static Layer l;
    return l;
}

// The layer's file: SQLite's own file follows it in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, at);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    if (::access(layer().flag.c_str(), F_OK) == 0) return SQLITE_FULL;
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    Layer& l = layer();
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    const int rc = l.real->xOpen(l.real, name, file->real, flags, out_flags);
    // Without methods of its own SQLite does not close the file.
    if (file->real->pMethods) file->base.pMethods = &l.methods;
    return rc;
}

} // namespace

std::optional<std::string> vfs_name() {
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        auto flag = platform::env::var(kSetting);
        if (!flag || flag->empty()) return std::nullopt;
        Layer& l = layer();
        l.flag = *flag;
        l.real = sqlite3_vfs_find(nullptr);
        if (!l.real) return std::nullopt;
        l.methods = sqlite3_io_methods{
            3,          x_close,       x_read,           x_write,        x_truncate,    x_sync,   x_file_size,
            x_lock,     x_unlock,      x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
            x_shm_lock, x_shm_barrier, x_shm_unmap,      x_fetch,        x_unfetch};
        l.vfs = *l.real;
        l.vfs.pNext = nullptr;
        l.vfs.zName = kName;
        l.vfs.szOsFile = static_cast<int>(sizeof(File)) + l.real->szOsFile;
        l.vfs.xOpen = x_open;
        if (sqlite3_vfs_register(&l.vfs, 0) != SQLITE_OK) return std::nullopt;
        return std::string(kName);
    }();
    return name;
}

} // namespace veldana::db::store::write_fault
