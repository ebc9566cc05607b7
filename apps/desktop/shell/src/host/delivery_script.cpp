#include "delivery_script.h"

#include "app_origin.h"
#include "json/writer.h"

namespace dovrin::host {

namespace {

// A script string literal of UTF-8 text: JSON's escaping, and the line and
// paragraph separators escaped too, which older script engines take for line
// ends inside a literal.
std::string script_string(std::string_view s) {
    const std::string escaped = json::write_string(s);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const std::string_view rest = std::string_view(escaped).substr(i);
        if (rest.starts_with("\xE2\x80\xA8")) {
            out += "\\u2028";
            i += 2;
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            out += "\\u2029";
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

}  // namespace

std::string delivery_script(std::uint32_t handler, std::string_view event, std::uint64_t id,
                            std::string_view payload_json) {
    const std::string message = "{\"event\":" + json::write_string(event) + ",\"id\":" + std::to_string(id) +
                                ",\"payload\":" + std::string(payload_json) + "}";
    // The script may run in whatever document the view holds by then: the
    // page may have left for another origin, or for a blob: document that the
    // app's page made, whose origin is the app's; either can define a global
    // of the bridge's name. Only a document whose own address is of the app
    // origin gets the event, and there the global is the bridge's own, which
    // no page script can replace. `location` cannot be redefined by a page.
    //
    // The message goes in as text for JSON.parse, never as script: an object
    // literal would take a "__proto__" member for the object's prototype.
    return "if(location.protocol===" + json::write_string(std::string(app_scheme) + ":") +
           "&&location.host===" + json::write_string(app_host) +
           "&&window.__DOVRIN_IPC__)window.__DOVRIN_IPC__.__deliver(" + std::to_string(handler) + ",JSON.parse(" +
           script_string(message) + "));";
}

}  // namespace dovrin::host
