// Page-supplied arguments against every command of the table: decoding must
// never crash, and a call that decodes has every required argument readable.
#include "commands/args.hpp"
#include "commands/command_table.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace veldana;

// The first byte picks the command and the rest is the argument text, so one input exercises one
// command's specification with one payload. Inputs that are refused return 0 like accepted ones;
// only a broken promise of the decoder ends in abort, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto table = commands::command_table();
    // The remainder keeps the index inside the table: with 10 commands, byte 23 picks entry 3.
    const commands::CommandSpec& spec = table[data[0] % table.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    commands::DateTimeArg dt;
    (void)commands::parse_rfc3339(text, dt);
    (void)commands::find_command(text);

    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    shell::Json parsed = shell::Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return 0;
    const shell::Payload payload(std::move(parsed));
    auto decoded = commands::decode_args(spec, payload);
    if (!decoded) return 0;
    const commands::Args& args = *decoded;
    for (const auto& a : spec.args) {
        if (!a.optional && !args.given(a.key)) std::abort(); // decoded without a required argument
        switch (a.kind) {
        case commands::ArgKind::Text: (void)args.opt_text(a.key); break;
        case commands::ArgKind::Number: (void)args.opt_number(a.key); break;
        case commands::ArgKind::Whole: {
            auto v = args.opt_whole(a.key);
            // An optional number may be absent; one that is present must lie within min and max,
            // both included.
            if (v && (*v < a.min || *v > a.max)) std::abort(); // out of its range
            break;
        }
        case commands::ArgKind::Flag: (void)args.opt_flag(a.key); break;
        case commands::ArgKind::Texts: (void)args.texts(a.key); break;
        case commands::ArgKind::Bytes: (void)args.bytes(a.key); break;
        case commands::ArgKind::Object: (void)args.object(a.key); break;
        // Absence is fine here, but a given value must parse.
        case commands::ArgKind::DateTime:
            if (args.given(a.key) && !args.opt_datetime(a.key)) std::abort(); // accepted but unreadable
            break;
        }
    }
    return 0;
}
