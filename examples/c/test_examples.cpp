// The examples' WAV reader and writer, and the real-time loop run as a separate program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/container_writer.h"
#include "common/model_writer.h"
#include "wav_io.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits with the low byte first and drops the higher bits, so 0xFFFE is stored
// as FE FF.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first: 48000 is 0x0000BB80 and is stored as 80 BB 00 00.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// Builds an id, a size and a body, plus a zero pad byte after an odd body that the size does not
// count. A test can pass declared_size to make the header disagree with the body; UINT32_MAX means
// "use the real size" and so cannot itself be declared. The id must have at least four characters.
Bytes chunk(const char* id, const Bytes& body, std::uint32_t declared_size = UINT32_MAX) {
  Bytes b(id, id + 4);
  put32(b, declared_size == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : declared_size);
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 == 1) b.push_back(0);
  return b;
}

// The defaults describe 48 kHz mono 16-bit PCM. Nothing is derived from anything else: a case that
// changes bits or channels must set align too, unless the mismatch is what it tests. Designated
// initialisers have to follow the order of these fields.
struct Fmt {
  std::uint16_t format = 1, channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t align = 2, bits = 16;
  std::uint16_t sub_format = 0;  // non-zero: WAVE_FORMAT_EXTENSIBLE with this sub-format
  std::size_t size = 0;          // non-zero: cut the chunk body to this many bytes
};

// The plain form is 16 bytes long; the extensible form adds 2 + 2 + 4 + 2 + 14 = 24 and reaches
// the 40 bytes that wav_decode requires.
Bytes fmt(const Fmt& f) {
  Bytes b;
  put16(b, f.sub_format != 0 ? 0xFFFE : f.format);
  put16(b, f.channels);
  put32(b, f.rate);
  put32(b, f.rate * f.align);
  put16(b, f.align);
  put16(b, f.bits);
  if (f.sub_format != 0) {
    // Counts the extension bytes that follow this field: 2 + 4 + 2 + 14.
    put16(b, 22);
    put16(b, f.bits);
    put32(b, 4);  // channel mask: front centre
    put16(b, f.sub_format);
    const std::uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), guid_tail, guid_tail + 14);
  }
  // Runs before the chunk is wrapped, so the declared size matches the cut body and the decoder
  // sees a short fmt chunk, not one that overruns the file.
  if (f.size != 0) b.resize(f.size);
  return chunk("fmt ", b);
}

// Reuses chunk() for the outer layer, so the RIFF size covers "WAVE" and the inner chunks. Those
// are already padded to even lengths, so no outer pad byte is added.
Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body{'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  return chunk("RIFF", body);
}

// The cast to unsigned keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE FF.
Bytes pcm16(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (auto s : samples) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

// Copies the bit pattern instead of converting the value, so negative zero and subnormals reach
// the file unchanged.
Bytes float32(const std::vector<float>& samples) {
  Bytes b;
  for (float s : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &s, 4);
    put32(b, bits);
  }
  return b;
}

struct Decoded {
  int status;
  std::string error;
  std::vector<float> samples;
  std::uint32_t rate;
};

// Moves the result into a value that owns its samples and releases the decoder's buffer, so tests
// have nothing to free. Reading the rate and calling wav_free after a failure is fine because
// wav_decode zeroes the struct on entry.
Decoded decode(const Bytes& bytes) {
  // An exact-size heap copy, so that a read past the end is caught by the sanitizers.
  std::vector<std::uint8_t> copy(bytes);
  WavAudio audio;
  char error[256] = "";
  const int status = wav_decode(copy.data(), copy.size(), &audio, error, sizeof error);
  Decoded d{status, error, {}, audio.sample_rate};
  if (status == 0) d.samples.assign(audio.samples, audio.samples + audio.frames);
  wav_free(&audio);
  return d;
}

// Exact comparison needs the bits, since 0.0f == -0.0f would hide a lost sign.
std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The error field is a fragment to be found in the message, not the full text.
struct RejectCase {
  const char* name;
  Bytes bytes;
  const char* error;
};

TEST(WavDecode, RefusesWhatItCannotRead) {
  const Bytes samples = pcm16({1, 2, 3});
  const RejectCase cases[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"big-endian RIFX",
       [] {
         auto b = riff({});
         // Only the fourth byte differs from a valid header, so the check must compare the whole
         // tag.
         b[3] = 'X';
         return b;
       }(),
       "not a RIFF/WAVE"},
      {"no data chunk", riff({fmt({})}), "no data chunk"},
      {"no fmt chunk", riff({chunk("data", samples)}), "no fmt chunk"},
      {"short fmt", riff({fmt({.size = 14}), chunk("data", samples)}), "fmt chunk too short"},
      {"short extensible fmt", riff({fmt({.sub_format = 1, .size = 18}), chunk("data", samples)}),
       "extensible fmt chunk too short"},
      {"stereo", riff({fmt({.channels = 2, .align = 4}), chunk("data", samples)}), "2 channels"},
      {"rate 0", riff({fmt({.rate = 0}), chunk("data", samples)}), "sample rate 0"},
      {"24-bit PCM", riff({fmt({.align = 3, .bits = 24}), chunk("data", samples)}),
       "unsupported sample format 1 with 24 bits"},
      {"16-bit float", riff({fmt({.format = 3}), chunk("data", samples)}),
       "unsupported sample format 3"},
      {"extensible 8-bit",
       riff({fmt({.align = 1, .bits = 8, .sub_format = 1}), chunk("data", samples)}),
       "unsupported sample format 1 with 8 bits"},
      {"block align 0", riff({fmt({.align = 0}), chunk("data", samples)}), "block align 0"},
      {"data past the end", riff({fmt({}), chunk("data", samples, 0xFFFFFFF0)}),
       "chunk 'data' runs past the end"},
      {"fmt past the end", riff({chunk("fmt ", {1, 0}, 1000)}), "chunk 'fmt ' runs past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.bytes);
    EXPECT_NE(d.status, 0);
    // The status alone would let a case pass when it was refused for some other reason than the
    // one it is named after.
    EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
  }
}

// The whole file is 66 bytes: 12 of RIFF header, 16 of LIST, 24 of fmt and 14 of data. Cutting it
// at each length puts the end inside every header and body in turn. At 27 bytes only the pad byte
// after LIST is gone and the walk ends without a fmt chunk; at 64 the data chunk declares 6 bytes
// but has 4.
TEST(WavDecode, EveryTruncationIsReadOrRefused) {
  const auto whole =
      riff({chunk("LIST", Bytes(7, 'x')), fmt({}), chunk("data", pcm16({1, -2, 3}))});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const auto d = decode(Bytes(whole.begin(), whole.begin() + static_cast<long>(size)));
    if (d.status == 0) {
      EXPECT_LE(d.samples.size(), 3u);
    } else {
      EXPECT_FALSE(d.error.empty());
    }
  }
}

// The samples are the expected result and are compared bit by bit, so the values in the table must
// be exactly representable as the decoder computes them.
struct AcceptCase {
  const char* name;
  Bytes bytes;
  std::vector<float> samples;
  std::uint32_t rate;
};

TEST(WavDecode, ReadsPcmAndFloatExactly) {
  // Chosen to expose any arithmetic on the way: a negative zero, a subnormal, and values far
  // outside -1 to 1 that clipping would change.
  const std::vector<float> floats = {0.0f, -0.0f, 1e-40f, -1.5f, 3.25e7f, 0.1f};
  const AcceptCase cases[] = {
      {"16-bit extremes",
       riff({fmt({}), chunk("data", pcm16({-32768, -1, 0, 1, 32767}))}),
       {-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 32767.0f / 32768},
       48000},
      {"float",
       riff({fmt({.format = 3, .rate = 16000, .align = 4, .bits = 32}),
             chunk("data", float32(floats))}),
       floats, 16000},
      {"extensible float",
       riff({fmt({.rate = 44100, .align = 4, .bits = 32, .sub_format = 3}),
             chunk("data", float32(floats))}),
       floats, 44100},
      // An odd-sized chunk is padded; data may come before fmt; a partial sample is dropped.
      {"padding, order, partial sample",
       riff({chunk("LIST", Bytes(5, 'x')), chunk("data", {0x00, 0x40, 0x07}), fmt({})}),
       {0.5f},
       48000},
      {"empty data", riff({fmt({}), chunk("data", {})}), {}, 48000},
      {"missing final pad byte",
       [] {
         auto b = riff({fmt({}), chunk("data", {0x00, 0xC0}), chunk("junk", {1})});
         // Removes the pad byte after the one-byte junk chunk, so the file ends directly on an odd
         // body. The sample before it is 0xC000, which is -16384 / 32768 = -0.5.
         b.pop_back();
         return b;
       }(),
       {-0.5f},
       48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.bytes);
    ASSERT_EQ(d.status, 0) << d.error;
    EXPECT_EQ(d.rate, c.rate);
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the
    // expected length.
    ASSERT_EQ(d.samples.size(), c.samples.size());
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_EQ(bits_of(d.samples[i]), bits_of(c.samples[i])) << i;
    }
  }
}

// One directory per process and test (ctest runs the tests of this binary side by side),
// removed when the test ends.
struct ScratchDir {
  // The test name comes from the running test, so a ScratchDir can only be made inside a test
  // body; outside one, current_test_info() is null.
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              ("qel_examples_" + std::to_string(getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScratchDir() { std::filesystem::create_directories(dir); }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Covers a file without samples as well as infinity and values beyond full scale, which have to
// come back unclipped.
TEST(WavWrite, FloatFilesReadBackBitForBit) {
  const std::vector<float> samples = {0.0f, -0.0f, 1e-40f, -1.0f, 2.5f, INFINITY};
  const ScratchDir scratch;
  const auto path = scratch.file("roundtrip.wav");
  char error[256] = "";
  // Both passes use the same path, so the second also checks that an existing file is replaced.
  for (std::size_t frames : {std::size_t{0}, samples.size()}) {
    SCOPED_TRACE(frames);
    ASSERT_EQ(wav_write_float(path.c_str(), samples.data(), frames, 22050, error, sizeof error), 0)
        << error;
    WavAudio audio;
    ASSERT_EQ(wav_read(path.c_str(), &audio, error, sizeof error), 0) << error;
    EXPECT_EQ(audio.sample_rate, 22050u);
    ASSERT_EQ(audio.frames, frames);
    for (std::size_t i = 0; i < frames; ++i)
      EXPECT_EQ(bits_of(audio.samples[i]), bits_of(samples[i]));
    wav_free(&audio);
  }
  EXPECT_NE(
      wav_write_float("/nonexistent-dir/x.wav", samples.data(), 1, 48000, error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("cannot create"), std::string::npos);
}

// The status is the program's exit code, or -1 when it could not be started or did not exit
// normally. The output holds stdout and stderr together.
struct Run {
  int status;
  std::string output;
};

// The arguments go through the shell unquoted, so paths containing spaces would be split.
// Redirecting stderr into the pipe lets the tests see error messages, since popen captures stdout
// only.
Run run_loop(const std::string& args) {
  const std::string command = std::string(QEL_REALTIME_LOOP) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  // pclose returns a wait status, not an exit code. A program killed by a signal becomes -1, which
  // no test expects, so a crash cannot pass for an ordinary failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Wraps the section in a model container and returns its path. The file lives only as long as the
// scratch directory.
std::string identity_model(const ScratchDir& scratch, const std::string& name,
                           const std::vector<std::uint8_t>& section) {
  const auto path = scratch.file(name);
  write_file(path, qel::testing::build_container({.section = section}));
  return path;
}

// Noise shaped so that a shift by one sample or a lost block shows far above the tolerance.
std::vector<std::int16_t> test_signal(std::size_t frames) {
  std::vector<std::int16_t> s(frames);
  // The fixed seed gives the same signal on each call, so a shorter signal is a prefix of a longer
  // one.
  std::uint32_t state = 12345;
  for (auto& v : s) {
    state = state * 1664525u + 1013904223u;
    // The top 16 bits, 0 to 65535, are moved to -32768 to 32767 and then halved, so samples stay
    // between -16384 and 16383, about half of full scale.
    v = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768) / 2;
  }
  return s;
}

struct LoopCase {
  const char* name;
  std::uint32_t rate;
  std::size_t frames;
  bool framed;  // enhancement metadata with a 48 kHz transform, else the Identity kind
};

// Both models are expected to return their input, so once the program has removed the delay, the
// output can be compared with the source sample by sample.
TEST(RealtimeLoop, OutputLinesUpWithTheInput) {
  const ScratchDir scratch;
  const auto framed =
      identity_model(scratch, "framed.qelmodel",
                     qel::testing::enhancement_section(
                         "framed", qel::testing::periodic_hann(48000, 960, 960, 480)));
  const auto plain =
      identity_model(scratch, "plain.qelmodel", qel::testing::identity_section("plain"));
  // The program works in blocks of rate / 100 samples. At 48 kHz that is 480, so 48123 frames
  // leave 123 for a partial last block; at 44.1 kHz it is 441, and 44107 frames leave 7. With no
  // frames at all, only the silence that flushes the delay is processed.
  const LoopCase cases[] = {
      {"48 kHz, framed, partial last block", 48000, 48000 + 123, true},
      {"16 kHz, framed (virtual rate)", 16000, 16000, true},
      {"44.1 kHz, framed (virtual rate)", 44100, 44100 + 7, true},
      {"48 kHz, Identity kind", 48000, 4800, false},
      {"shorter than one block", 48000, 100, true},
      {"empty", 48000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signal = test_signal(c.frames);
    const auto in = scratch.file("in.wav"), out = scratch.file("out.wav");
    write_file(in, riff({fmt({.rate = c.rate}), chunk("data", pcm16(signal))}));
    const auto run = run_loop((c.framed ? framed : plain) + " " + in + " " + out);
    ASSERT_EQ(run.status, 0) << run.output;
    WavAudio audio;
    char error[256] = "";
    ASSERT_EQ(wav_read(out.c_str(), &audio, error, sizeof error), 0) << error;
    EXPECT_EQ(audio.sample_rate, c.rate);
    ASSERT_EQ(audio.frames, c.frames);
    float worst = 0.0f;
    for (std::size_t i = 0; i < c.frames; ++i) {
      // Divides by 32768 as wav_decode does, so the scaling itself adds no difference.
      worst = std::fmax(worst, std::fabs(audio.samples[i] - signal[i] / 32768.0f));
    }
    // One 16-bit step is about 3.05e-5, so the limit is below a third of a step.
    EXPECT_LT(worst, 1e-5f);
    wav_free(&audio);
  }
}

TEST(RealtimeLoop, FailuresAreOneLine) {
  const ScratchDir scratch;
  const auto model =
      identity_model(scratch, "plain.qelmodel", qel::testing::identity_section("plain"));
  const auto mono = scratch.file("mono.wav"), stereo = scratch.file("stereo.wav"),
             slow = scratch.file("slow.wav"), out = scratch.file("failed.wav");
  write_file(mono, riff({fmt({}), chunk("data", pcm16({1, 2}))}));
  write_file(stereo, riff({fmt({.channels = 2, .align = 4}), chunk("data", pcm16({1, 2}))}));
  // At 50 Hz a 10 ms block has 50 / 100 = 0 samples in integer division, which the program must
  // refuse.
  write_file(slow, riff({fmt({.rate = 50}), chunk("data", pcm16({1, 2}))}));
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // The program reads the input before it loads the model, and parses the level after both, so
  // each case needs valid arguments for all the steps before the one it targets. That is why the
  // model cases use a readable WAV. Passing the WAV as the model gives a different code from a
  // missing file.
  const Case cases[] = {
      {model + " " + mono, 2, "usage: "},
      {"/nonexistent.qelmodel " + mono + " " + out, 1,
       "error: loading the model failed with code 103"},
      {mono + " " + mono + " " + out, 1, "error: loading the model failed with code 100"},
      {model + " /nonexistent.wav " + out, 1, "error: /nonexistent.wav: cannot open"},
      {model + " " + stereo + " " + out, 1, "error: " + stereo + ": 2 channels; only mono"},
      {model + " " + slow + " " + out, 1, "error: sample rate 50 Hz is too low"},
      {model + " " + mono + " " + out + " loud", 1,
       "error: enhancement level 'loud' is not a number"},
      {model + " " + mono + " " + out + " 1.5", 1,
       "error: setting the enhancement level failed with code 2"},
      {model + " " + mono + " /nonexistent-dir/out.wav", 1, "error: cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = run_loop(c.args);
    EXPECT_EQ(run.status, c.status);
    // Position 0 means that nothing was printed ahead of the message.
    EXPECT_EQ(run.output.find(c.message), 0u) << run.output;
    // The first newline must also be the last character. For empty output both sides wrap to npos
    // and match, so it is the check above that catches a silent failure.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
  }
}

}  // namespace
