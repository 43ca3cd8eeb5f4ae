// Beast's compiled part: the HTTP parser and fields, the WebSocket handshake, masking and
// deflate, and its error categories.
#include <boost/beast/src.hpp>
