/*
 * Lists the offered voices in one function-local static array that is built once on first use.
 * `voice` looks an id up in it. The ids' first two letters agree with the table's columns: "a" or
 * "b" for American or British, then "f" or "m" for female or male.
 */
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"

namespace parlowen {

const std::array<KokoroVoiceCatalog::Voice, 28>& KokoroVoiceCatalog::voices() {
    using G = Gender;
    using A = Accent;
    // The string_views point at literals, so the ids and names stay valid for the whole program.
    static const std::array<Voice, 28> all{{
        {"af_heart", "Heart (Recommended)", G::female, A::american},
        {"af_alloy", "Alloy", G::female, A::american},
        {"af_aoede", "Aoede", G::female, A::american},
        {"af_bella", "Bella", G::female, A::american},
        {"af_jessica", "Jessica", G::female, A::american},
        {"af_kore", "Kore", G::female, A::american},
        {"af_nicole", "Nicole", G::female, A::american},
        {"af_nova", "Nova", G::female, A::american},
        {"af_river", "River", G::female, A::american},
        {"af_sarah", "Sarah", G::female, A::american},
        {"af_sky", "Sky", G::female, A::american},
        {"am_adam", "Adam", G::male, A::american},
        {"am_echo", "Echo", G::male, A::american},
        {"am_eric", "Eric", G::male, A::american},
        {"am_fenrir", "Fenrir", G::male, A::american},
        {"am_liam", "Liam", G::male, A::american},
        {"am_michael", "Michael", G::male, A::american},
        {"am_onyx", "Onyx", G::male, A::american},
        {"am_puck", "Puck", G::male, A::american},
        {"am_santa", "Santa", G::male, A::american},
        {"bf_alice", "Alice", G::female, A::british},
        {"bf_emma", "Emma", G::female, A::british},
        {"bf_isabella", "Isabella", G::female, A::british},
        {"bf_lily", "Lily", G::female, A::british},
        {"bm_daniel", "Daniel", G::male, A::british},
        {"bm_fable", "Fable", G::male, A::british},
        {"bm_george", "George", G::male, A::british},
        {"bm_lewis", "Lewis", G::male, A::british},
    }};
    // Callers get a reference to the same array on each call.
    return all;
}

std::optional<KokoroVoiceCatalog::Voice> KokoroVoiceCatalog::voice(std::string_view id) {
    // A linear scan over 28 entries with an exact, case-sensitive match, so "AF_HEART" finds
    // nothing.
    for (const auto& v : voices())
        if (v.id == id) return v;
    // An unknown or empty id gives nothing rather than the default voice.
    return std::nullopt;
}

}  // namespace parlowen
