#pragma once

namespace parlowen {

// Registers drawn stand-ins for the Listen Later window's symbols that the
// icon theme has nothing for ("applelogo", "qrcode") with the shared icon
// registry, once per process, and the mascot artwork. Drawn in black; views
// tint them.
void ensureListenLaterSymbols();

}  // namespace parlowen
