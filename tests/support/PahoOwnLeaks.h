#pragma once

namespace VelkorTest {

// Paho MQTT C's asynchronous client, as Debian 12 ships it (libpaho-mqtt3as.so
// 1.3.11), never frees publications still queued or unacknowledged when the
// connection is lost (upstream issues 1429 and 1474): under LeakSanitizer the
// cloud link's tests end with those blocks reported, their stacks the
// allocator and one frame of the library.
//
// A "leak:" suppression cannot name them alone: it matches any frame of an
// allocation stack, so one naming the library would also hide a loss of ours
// made in a callback the library calls. Instead, under AddressSanitizer,
// this installs an allocation hook that marks as ignored (__lsan_ignore_object)
// each block allocated directly by the library: the call site right above
// the allocator is one of the four allocation calls of its heap tracker,
// through which the library allocates everything, or that of its trace
// queue (see PahoOwnLeaks.cpp), as an offset into the
// loaded file. An allocation of ours has our frame there and is checked, in a
// callback or not. The sites are those of one build, recognised by its GNU
// build ID; with any other build loaded the filter stays off (its loss is
// reported, and the sites must be looked up again, see PahoOwnLeaks.cpp).
//
// An ignored block would root the leak check: an object of ours reachable
// only from such a block would count as reachable. So the exit check runs
// with the library's live blocks emptied (their contents saved aside, put
// back after the check): such an object of ours is reported. This rests on
// no client of the library running at exit (the library's threads would see
// the emptied blocks for the moment of the check).
//
// What this cannot tell from the library's own loss is a block the library
// allocated and handed to us that we fail to free through it (a received
// message): the cloud link subscribes to nothing and frees a message that
// comes anyway at once.
//
// Installs once per process; later calls do nothing. Returns whether the
// filter is active: false without AddressSanitizer and when the loaded
// library is another build. Any thread; call before the first client is
// created.
bool IgnorePahoOwnLeaks();

} // namespace VelkorTest
