// Writes the page's side of the command contract: the name, argument types and answer type of
// every command of the back end's table, as a TypeScript module of types and names
// (commands.gen.ts in the build tree, which the page's bridge module reads as "@contract/commands").
//   veldana_command_contract <out.ts>
// The file is written only when its text changes, so that the page is not rebuilt for nothing.
#include "commands/command_table.hpp"

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

using veldana::commands::ArgKind;
using veldana::commands::ArgSpec;
using veldana::commands::CommandSpec;
using veldana::commands::Shape;
using veldana::commands::ShapeKind;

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

// The named answer types, each written once before the first type that names it.
class Types {
public:
    // The TypeScript of `s`; a named shape is written as its name.
    std::string ref(const Shape& s) {
        if (s.name.empty()) return body(s);
        const std::string name(s.name);
        const std::string text = body(s);
        auto [it, fresh] = written_.emplace(name, text);
        if (!fresh && it->second != text) {
            std::cerr << "veldana_command_contract: two shapes are named " << name << "\n";
            failed_ = true;
        }
        if (fresh) decls_ << "export type " << name << " = " << text << ";\n\n";
        return name;
    }
    std::string declarations() const { return decls_.str(); }
    bool failed() const { return failed_; }

private:
    std::string body(const Shape& s) {
        switch (s.kind) {
        case ShapeKind::Unknown: return "unknown";
        case ShapeKind::Null: return "null";
        case ShapeKind::Text: return "string";
        case ShapeKind::Number: return "number";
        case ShapeKind::Flag: return "boolean";
        case ShapeKind::Nullable: return ref(*s.item) + " | null";
        case ShapeKind::Map: return "Record<string, " + ref(*s.item) + ">";
        case ShapeKind::Array: {
            const std::string item = ref(*s.item);
            return (item.find(' ') != std::string::npos && item.front() != '{' ? "(" + item + ")" : item) + "[]";
        }
        case ShapeKind::Object: {
            std::string out = "{";
            for (const auto& f : s.fields) {
                out += " " + std::string(f.key) + (f.optional ? "?: " : ": ") + ref(*f.shape) + ";";
            }
            if (s.open) out += " [member: string]: unknown;";
            return out + " }";
        }
        }
        return "unknown";
    }

    std::map<std::string, std::string> written_;
    std::ostringstream decls_;
    bool failed_ = false;
};

bool contract(std::string& text) {
    Types types;
    std::ostringstream args, answers, names;
    for (const CommandSpec& c : veldana::commands::command_table()) {
        names << "  '" << c.name << "',\n";
        answers << "  " << c.name << ": " << types.ref(*c.answer) << ";\n";
        if (c.args.empty()) {
            args << "  " << c.name << ": Record<string, never>;\n";
            continue;
        }
        args << "  " << c.name << ": {";
        const char* sep = " ";
        for (const ArgSpec& a : c.args) {
            args << sep << a.key << (a.optional ? "?: " : ": ") << ts_type(a.kind) << (a.optional ? " | null" : "");
            sep = "; ";
        }
        args << " };\n";
    }
    std::ostringstream out;
    out << "// Generated from the back end's command table (src/program/commands/command_table.cpp) by\n"
           "// tools/command_contract at build time; do not edit. The page calls the commands through\n"
           "// `commands` of src/bridge/commands.ts, typed by these.\n\n"
        << types.declarations()
        << "/** The arguments of each command; an optional one the page lacks is sent as null. */\n"
           "export type CommandArgs = {\n"
        << args.str()
        << "};\n\n"
           "/** What each command answers when it succeeds. */\n"
           "export type CommandAnswers = {\n"
        << answers.str()
        << "};\n\nexport type CommandName = keyof CommandArgs;\n\n"
           "/** Every command of the table, in its order. */\n"
           "export const COMMAND_NAMES: readonly CommandName[] = [\n"
        << names.str() << "];\n";
    text = out.str();
    return !types.failed();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: veldana_command_contract <out.ts>\n";
        return 2;
    }
    std::string text;
    if (!contract(text)) return 1;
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
