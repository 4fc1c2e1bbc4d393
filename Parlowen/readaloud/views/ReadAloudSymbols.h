#pragma once

// Drawn stand-ins for the read-aloud panel's symbols the icon theme has
// nothing fitting for ("gobackward.15", "goforward.30", "tortoise.fill",
// "hare.fill", "text.append", "number", the code chevrons), registered with
// the shared icon registry unless something else already draws them. Each
// is one shape in black, so it takes a tint.

namespace parlowen {

void ensureReadAloudSymbols();

}  // namespace parlowen
