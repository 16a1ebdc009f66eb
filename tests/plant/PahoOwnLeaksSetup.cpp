// The cloud link's tests run the MQTT library, whose own known loss is left
// out of the leak check before any test starts (see support/PahoOwnLeaks.h).

#include "support/PahoOwnLeaks.h"

namespace {

const bool pahoFilterInstalled = (VelkorTest::IgnorePahoOwnLeaks(), true);

} // namespace
