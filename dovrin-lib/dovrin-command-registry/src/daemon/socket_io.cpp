#include "daemon/socket_io.h"

#include <array>

namespace dovrin {

namespace asio = boost::asio;

std::size_t read_available(asio::ip::tcp::socket& socket, asio::mutable_buffer room, boost::system::error_code& ec) {
    const std::size_t n = socket.read_some(room, ec);
    if (!ec && n == 0 && room.size() > 0) ec = asio::error::eof;
    return ec ? 0 : n;
}

bool read_available(asio::ip::tcp::socket& socket, std::string& out, boost::system::error_code& ec) {
    thread_local std::array<char, 16 * 1024> scratch;
    const std::size_t n = read_available(socket, asio::buffer(scratch), ec);
    if (ec) return false;
    out.append(scratch.data(), n);
    return true;
}

}  // namespace dovrin
