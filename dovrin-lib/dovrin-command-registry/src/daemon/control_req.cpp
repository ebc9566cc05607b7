#include "daemon/control_req.h"

namespace dovrin {

namespace {

using json::Presence;

constexpr json::Field<ControlReq> fields[] = {
    json::field<&ControlReq::token>("token", Presence::Required),
    json::field<&ControlReq::kind>("kind", Presence::Required),
    json::field<&ControlReq::target>("target", Presence::Defaulted),
    json::field<&ControlReq::args>("args", Presence::Defaulted),
    json::field<&ControlReq::method>("method", Presence::Defaulted),
    json::field<&ControlReq::path>("path", Presence::Defaulted),
    json::field<&ControlReq::body>("body", Presence::Defaulted),
};
constexpr json::Record<ControlReq> record{"ControlReq", fields};

}  // namespace

std::expected<ControlReq, ControlReqError> read_control_req(std::string_view body) {
    json::TextReader reader(body);
    auto req = json::read_record(reader, record);
    if (!req) {
        auto cls = req.error().cls == json::ErrorClass::Syntax ? ControlReqError::Class::Syntax
                                                                : ControlReqError::Class::Data;
        return std::unexpected(ControlReqError{cls, req.error().text()});
    }
    return std::move(*req);
}

}  // namespace dovrin
