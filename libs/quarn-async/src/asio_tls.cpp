// Asio's TLS part: the context, the engine over OpenSSL and the host name checks.
#include <boost/asio/ssl/impl/src.hpp>
