#pragma once

// The last cleaning of text before Kokoro synthesis:
// `KokoroSynthesizer::sanitizeInput`, declared with the synthesizer's other
// operations.

#include "Auralith/tts/KokoroLexicon.h"
