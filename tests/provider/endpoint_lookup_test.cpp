// The endpoint's name lookup, which the service makes inside its loop with a deadline: a name
// that resolves gives its IPv4 address first, a literal is taken as it is, and a name that does
// not resolve fails the start with the name in the message.
#include <gtest/gtest.h>

#include "provider/wireguard_engine.h"

namespace brem::tunneld {
namespace {

TEST(EndpointLookupTest, NamesResolveLiteralsPassAndUnknownNamesFailWithTheName) {
  EXPECT_EQ(resolveEndpoint(WgEndpoint{"localhost", 51820}), "127.0.0.1:51820");
  EXPECT_EQ(resolveEndpoint(WgEndpoint{"2001:db8::1", 443}), "[2001:db8::1]:443");
  try {
    (void)resolveEndpoint(WgEndpoint{"brem-test.invalid", 51820});
    FAIL() << "a name under .invalid resolved";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("brem-test.invalid"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace brem::tunneld
