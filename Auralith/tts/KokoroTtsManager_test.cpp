#include "Auralith/tts/KokoroTtsManager.h"
