#pragma once

#include "config/dotenv.hpp"

#include <map>
#include <string>

// An environment held in memory, for the .env reader's tests and fuzz target.
class MapEnv final : public veldana::config::dotenv::Environment {
public:
    std::map<std::string, std::string> vars;

    std::optional<std::string> get(const std::string& name) const override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    bool set(const std::string& name, const std::string& value) override {
        vars[name] = value;
        return true;
    }
};
