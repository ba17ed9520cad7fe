/*
 * Puts a tjCompress2 of its own in front of the library's, which counts the calls whose output
 * buffer is really smaller than stated and then passes every argument on unchanged.
 */
#include "encoder_spy.hpp"

#include <atomic>
#include <dlfcn.h>
#include <malloc.h>
#include <turbojpeg.h>

namespace encoder_spy {

namespace {
std::atomic<int> understated{0};
} // namespace

int understated_buffers() { return understated.load(); }
void reset() { understated.store(0); }

} // namespace encoder_spy

// The executable's definition wins over the library's; the library's is the next one.
extern "C" int tjCompress2(tjhandle handle, const unsigned char* srcBuf, int width, int pitch, int height,
                           int pixelFormat, unsigned char** jpegBuf, unsigned long* jpegSize, int jpegSubsamp,
                           int jpegQual, int flags) {
    using Compress =
        int (*)(tjhandle, const unsigned char*, int, int, int, int, unsigned char**, unsigned long*, int, int, int);
    static const auto real = reinterpret_cast<Compress>(dlsym(RTLD_NEXT, "tjCompress2"));
    // Checked before the real call, which may replace both buffer and size. A null buffer is
    // skipped, since the library then allocates one itself.
    if (jpegBuf && *jpegBuf && jpegSize && malloc_usable_size(*jpegBuf) < *jpegSize) ++encoder_spy::understated;
    return real(handle, srcBuf, width, pitch, height, pixelFormat, jpegBuf, jpegSize, jpegSubsamp, jpegQual, flags);
}
