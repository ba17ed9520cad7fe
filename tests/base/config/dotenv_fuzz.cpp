// libFuzzer target: any bytes as the contents of a .env file, applied to an
// environment in memory, then each line parsed on its own.
#include "config/dotenv.hpp"
#include "env_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    MapEnv env;
    env.vars["HOME"] = "/home/fuzz";
    veldana::config::dotenv::load_text(text, env);
    veldana::config::dotenv::FileTable table;
    (void)veldana::config::dotenv::parse_line(text, env, table);
    return 0;
}
