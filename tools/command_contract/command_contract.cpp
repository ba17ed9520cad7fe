// Writes the page's side of the command contract: the name and argument types of every command
// of the back end's table, as a TypeScript module of typed calls (frontend/src/bridge/commands.gen.ts).
//   veldana_command_contract <out.ts>
// The file is written only when its text changes, so that the page is not rebuilt for nothing.
#include "commands/command_table.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using veldana::commands::ArgKind;
using veldana::commands::ArgSpec;
using veldana::commands::CommandSpec;

const char* ts_type(ArgKind kind) {
    switch (kind) {
    case ArgKind::Text: return "string";
    case ArgKind::Number:
    case ArgKind::Whole: return "number";
    case ArgKind::Flag: return "boolean";
    case ArgKind::Texts: return "string[]";
    case ArgKind::Bytes: return "number[]";
    case ArgKind::Object: return "Record<string, unknown>";
    case ArgKind::DateTime: return "string";
    }
    return "unknown";
}

bool all_optional(const CommandSpec& c) {
    for (const ArgSpec& a : c.args)
        if (!a.optional) return false;
    return true;
}

std::string contract() {
    std::ostringstream out;
    out << "// Generated from the back end's command table (src/program/commands/command_table.cpp) by\n"
           "// tools/command_contract at build time; do not edit. Every call of a back-end command goes\n"
           "// through `commands`, so a name or an argument the table does not have is a type error.\n"
           "import { invokeCommand } from './ipc';\n\n"
           "/** The arguments of each command; an optional one the page lacks is sent as null. */\n"
           "export type CommandArgs = {\n";
    for (const CommandSpec& c : veldana::commands::command_table()) {
        if (c.args.empty()) {
            out << "  " << c.name << ": Record<string, never>;\n";
            continue;
        }
        out << "  " << c.name << ": {";
        const char* sep = " ";
        for (const ArgSpec& a : c.args) {
            out << sep << a.key << (a.optional ? "?: " : ": ") << ts_type(a.kind) << (a.optional ? " | null" : "");
            sep = "; ";
        }
        out << " };\n";
    }
    out << "};\n\nexport type CommandName = keyof CommandArgs;\n\n"
           "/** Every command of the table, in its order. */\n"
           "export const COMMAND_NAMES: readonly CommandName[] = [\n";
    for (const CommandSpec& c : veldana::commands::command_table()) out << "  '" << c.name << "',\n";
    out << "];\n\n"
           "/** One typed call per command: `commands.get_event<EventResponse>({ eventId })`. */\n"
           "export const commands = {\n";
    for (const CommandSpec& c : veldana::commands::command_table()) {
        out << "  " << c.name << ": <T = unknown>(args: CommandArgs['" << c.name << "']"
            << (all_optional(c) ? " = {}" : "") << "): Promise<T> => invokeCommand<T>('" << c.name << "', args),\n";
    }
    out << "};\n";
    return out.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: veldana_command_contract <out.ts>\n";
        return 2;
    }
    const std::string text = contract();
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::ostringstream had;
        had << in.rdbuf();
        if (in && had.str() == text) return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::cerr << "veldana_command_contract: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
