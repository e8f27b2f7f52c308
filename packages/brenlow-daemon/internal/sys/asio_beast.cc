// The compiled parts of Asio (its TLS layer included) and Beast, built once here. The library is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so the file
// that uses them (websocket.cc) compiles its own templates only, at the same time as this one.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
