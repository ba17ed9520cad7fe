#pragma once

#include "background/job.hpp"
#include "background/snapshot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// A quick first reading of the queue's files, for what this program writes
// and nothing else: every object's keys known and each once, every value of
// its type and in range. Anything it does not take is read again by the
// checked readers (parse_snapshot, the journal's line reader), which find the
// same jobs in what it takes and say what is wrong with the rest. A start
// with a big queue waits for these files; the checked readers build a JSON
// tree of every job.
namespace veldana::background::quick {

// The bytes readable after a text that spare the reader a copy of it.
inline constexpr std::size_t kPadding = 64;

// The snapshot as save_snapshot writes it, or nothing. `readable`: the bytes
// that may be read from text.data() on, at least kPadding past its end for
// the text to be read where it lies.
std::optional<QueueSnapshot> snapshot(std::string_view text, std::size_t readable = 0);

// A journal line {"upload": job}, {"face": job} or {"drop": id}.
struct Drop {
    std::string id;
};
using Entry = std::variant<UploadJob, FaceJob, Drop>;

// Reads journal lines one after another, its buffers kept between them.
class LineReader {
public:
    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The line's entry, or nothing when it is another entry or unlike what the journal writes.
    std::optional<Entry> read(std::string_view line);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

} // namespace veldana::background::quick
