#pragma once
// The body of a request to POST "/control".

#include "json/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace dovrin {

struct ControlReq {
    std::string token;
    std::string kind;
    std::string target;
    json::Value args;
    std::string method;
    std::string path;
    json::Value body;
};

struct ControlReqError {
    enum class Class { Syntax, Data } cls;
    std::string text;  // "path: message at line L column C"
};

// Reads the first JSON value of `body` as a ControlReq (object or array
// form); bytes after it are not looked at.
[[nodiscard]] std::expected<ControlReq, ControlReqError> read_control_req(std::string_view body);

}  // namespace dovrin
