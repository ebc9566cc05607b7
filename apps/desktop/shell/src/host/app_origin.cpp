#include "app_origin.h"

namespace dovrin::host {

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(app_origin)) return false;
    const std::string_view rest = uri.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace dovrin::host
