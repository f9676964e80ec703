// The one translation unit that compiles Boost.Asio, Asio SSL and Boost.Beast: every other user
// of those libraries links orvel::netimpl and includes only their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
