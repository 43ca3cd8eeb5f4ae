// Asio's compiled part: the scheduler, the reactor, the socket operations and the error
// categories every program with an event loop uses.
#include <boost/asio/impl/src.hpp>
