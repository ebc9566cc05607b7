#pragma once
// Typed reads from an already parsed Value, with the same messages as the
// text reader (but no position: the value has none).

#include "error.h"
#include "reader.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::json {

Status from_value(const Value& v, std::string& out);
Status from_value(const Value& v, std::optional<std::string>& out);  // null gives none
Status from_value(const Value& v, std::int64_t& out);
Status from_value(const Value& v, std::optional<std::int64_t>& out);  // null gives none
Status from_value(const Value& v, std::uint32_t& out);
Status from_value(const Value& v, std::vector<std::string>& out);
Status from_value(const Value& v, Value& out);

// A data error without position.
Error data_error(std::string message);

}  // namespace dovrin::json
