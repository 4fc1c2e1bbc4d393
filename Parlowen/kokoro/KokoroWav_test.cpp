#include "Parlowen/kokoro/KokoroWav.h"

#include <gtest/gtest.h>

namespace parlowen {
namespace {

using platform::Bytes;

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A RIFF/WAVE image of the given chunks (id, declared size, body).
Bytes riff(std::vector<std::tuple<std::string, std::uint32_t, Bytes>> chunks) {
    Bytes out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (auto& [id, size, body] : chunks) {
        out.insert(out.end(), id.begin(), id.end());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

TEST(KokoroWav, MakeWavWritesTheVoicesHeader) {
    const Bytes wav = makeWav({1, 2, 3, 4}, 24000, 1, 16);
    ASSERT_EQ(wav.size(), 48u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), 40u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(wav[20] | (wav[21] << 8), 1);  // PCM
    EXPECT_EQ(wav[22] | (wav[23] << 8), 1);  // mono
    EXPECT_EQ(le32(wav, 24), 24000u);
    EXPECT_EQ(le32(wav, 28), 48000u);
    EXPECT_EQ(wav[32] | (wav[33] << 8), 2);
    EXPECT_EQ(wav[34] | (wav[35] << 8), 16);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(le32(wav, 40), 4u);
    EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(pcmPayload(wav), (Bytes{1, 2, 3, 4}));
}

TEST(KokoroWav, PayloadSkipsOtherChunksClipsOversizedDataAndRejectsWhatIsNoWav) {
    // A list chunk between "fmt " and "data" is skipped.
    EXPECT_EQ(pcmPayload(riff({{"fmt ", 2, {0, 0}}, {"LIST", 3, {9, 9, 9}}, {"data", 2, {5, 6}}})), (Bytes{5, 6}));
    // A data size past the end gives the bytes up to the end.
    EXPECT_EQ(pcmPayload(riff({{"data", 1000, {7, 8, 9}}})), (Bytes{7, 8, 9}));
    // The first data chunk wins.
    EXPECT_EQ(pcmPayload(riff({{"data", 1, {1}}, {"data", 1, {2}}})), (Bytes{1}));
    EXPECT_EQ(pcmPayload(Bytes(11, 0)), std::nullopt);
    EXPECT_EQ(pcmPayload(riff({{"fmt ", 2, {0, 0}}})), std::nullopt);  // no data chunk
    Bytes notWave = makeWav({1, 2});
    notWave[8] = 'X';
    EXPECT_EQ(pcmPayload(notWave), std::nullopt);
}

TEST(KokoroWav, ConcatenationJoinsPayloadsUnderOneHeader) {
    const Bytes a = makeWav({1, 0, 2, 0});
    const Bytes b = makeWav({3, 0});
    Bytes odd = riff({{"LIST", 1, {0}}, {"data", 2, {4, 0}}});
    EXPECT_EQ(concatenateWavs({odd}), odd);  // one input comes back unchanged
    EXPECT_EQ(concatenateWavs({}).size(), 44u);
    const Bytes joined = concatenateWavs({a, Bytes{'x'}, b, odd});
    EXPECT_EQ(joined, makeWav({1, 0, 2, 0, 3, 0, 4, 0}));
}

}  // namespace
}  // namespace parlowen
