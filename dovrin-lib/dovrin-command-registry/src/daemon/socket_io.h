#pragma once
// The few socket operations both protocols use. Sockets are non-blocking:
// a read is tried at once, and only one that would block waits.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>

namespace dovrin {

// Completion token that gives (error_code, ...) instead of throwing.
inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// Appends what the socket has now to `out`, read through a scratch area of
// the thread so that a read that finds nothing allocates nothing. False with
// would_block when nothing is there yet; false with the error (eof at the
// end of the stream) otherwise.
bool read_available(boost::asio::ip::tcp::socket& socket, std::string& out, boost::system::error_code& ec);
// The same into caller-owned room: gives the bytes read (0 on failure).
std::size_t read_available(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer room,
                           boost::system::error_code& ec);

}  // namespace dovrin
