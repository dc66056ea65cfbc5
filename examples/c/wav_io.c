/*
 * Converts between mono WAV files and arrays of floats. Reading loads the whole file and hands the
 * bytes to the decoder, which walks the chunks, checks the format and allocates a sample array
 * that the caller releases with wav_free. Writing fills a fixed header and then sends the samples
 * one at a time as 32-bit floats. Functions that can fail return 0 on success and 1 otherwise,
 * with a message in the caller's buffer. Multi-byte fields are assembled by shifts, so the code
 * does not depend on the host's byte order.
 */
#include "wav_io.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { FORMAT_PCM = 1, FORMAT_FLOAT = 3, FORMAT_EXTENSIBLE = 0xFFFE };

static void set_error(char* error, size_t error_size, const char* format, ...) {
  /* Callers may pass no buffer when they only want the status. Otherwise vsnprintf cuts a long
     message to fit and still terminates it. */
  if (error == NULL || error_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(error, error_size, format, args);
  va_end(args);
}

static uint16_t get_u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static uint32_t get_u32(const uint8_t* p) {
  /* Each byte is widened before the shift; a top byte of 0x80 or more shifted by 24 as a plain int
     would overflow. */
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void put_u16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

static void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* Zeroes the result first, so after a failure the sample pointer is NULL and wav_free still works.
   The samples are a copy, so data can be freed afterwards. The fmt and data chunks may come in
   either order, and the last one wins if either is repeated. */
int wav_decode(const uint8_t* data, size_t size, WavAudio* out, char* error, size_t error_size) {
  memset(out, 0, sizeof *out);
  if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
    set_error(error, error_size, "not a RIFF/WAVE file");
    return 1;
  }
  const uint8_t* fmt = NULL;
  const uint8_t* samples = NULL;
  size_t samples_size = 0;
  /* The RIFF size is not trusted: chunks are walked within the bytes actually present. */
  size_t pos = 12;
  /* pos never exceeds size, so this subtraction cannot wrap. */
  while (size - pos >= 8) {
    const uint8_t* chunk = data + pos;
    size_t body = pos + 8;
    size_t chunk_size = get_u32(chunk + 4);
    /* Compared with the bytes left, because body + chunk_size could wrap where size_t is 32 bits,
       for example with a declared size of 0xFFFFFFF0. */
    if (chunk_size > size - body) {
      set_error(error, error_size, "chunk '%.4s' runs past the end of the file",
                (const char*)chunk);
      return 1;
    }
    if (memcmp(chunk, "fmt ", 4) == 0) {
      /* The fields read below end at offset 16; the extensible form is read at offset 24 as well,
         hence its larger minimum. */
      if (chunk_size < 16) {
        set_error(error, error_size, "fmt chunk too short");
        return 1;
      }
      fmt = data + body;
      if (get_u16(fmt) == FORMAT_EXTENSIBLE && chunk_size < 40) {
        set_error(error, error_size, "extensible fmt chunk too short");
        return 1;
      }
    } else if (memcmp(chunk, "data", 4) == 0) {
      samples = data + body;
      samples_size = chunk_size;
    }
    /* Chunks are padded to an even size; a final pad byte may be missing. */
    pos = body + chunk_size;
    /* The bound keeps pos within size when the last pad byte is absent. A 5-byte body at offset 20
       ends at 25, and the next chunk starts at 26. */
    if ((chunk_size & 1) != 0 && pos < size) ++pos;
  }
  if (fmt == NULL || samples == NULL) {
    set_error(error, error_size, "no %s chunk", fmt == NULL ? "fmt" : "data");
    return 1;
  }

  uint16_t format = get_u16(fmt);
  if (format == FORMAT_EXTENSIBLE) format = get_u16(fmt + 24); /* the sub-format GUID's code */
  const uint16_t channels = get_u16(fmt + 2);
  const uint32_t rate = get_u32(fmt + 4);
  const uint16_t block_align = get_u16(fmt + 12);
  const uint16_t bits = get_u16(fmt + 14);
  if (channels != 1) {
    set_error(error, error_size, "%u channels; only mono is supported", (unsigned)channels);
    return 1;
  }
  if (rate == 0) {
    set_error(error, error_size, "sample rate 0");
    return 1;
  }
  const int pcm16 = format == FORMAT_PCM && bits == 16;
  const int float32 = format == FORMAT_FLOAT && bits == 32;
  if (!pcm16 && !float32) {
    set_error(error, error_size, "unsupported sample format %u with %u bits", (unsigned)format,
              (unsigned)bits);
    return 1;
  }
  /* By now bits is 16 or 32, so a match means 2 or 4, and the division below cannot be by zero. */
  if (block_align != bits / 8) {
    set_error(error, error_size, "block align %u does not match %u-bit mono", (unsigned)block_align,
              (unsigned)bits);
    return 1;
  }

  const size_t frames = samples_size / block_align; /* a trailing partial sample is dropped */
  /* Asks for at least one element, since malloc(0) may return NULL and an empty file would then
     look like a lack of memory. */
  float* decoded = malloc((frames > 0 ? frames : 1) * sizeof *decoded);
  if (decoded == NULL) {
    set_error(error, error_size, "out of memory for %zu samples", frames);
    return 1;
  }
  for (size_t i = 0; i < frames; ++i) {
    if (pcm16) {
      /* The signed cast restores the sign: 0xC000 becomes -16384 and then -0.5. The results run
         from -1.0 to 32767 / 32768. */
      decoded[i] = (float)(int16_t)get_u16(samples + 2 * i) / 32768.0f;
    } else {
      const uint32_t bits_le = get_u32(samples + 4 * i);
      memcpy(&decoded[i], &bits_le, sizeof bits_le);
    }
  }
  out->samples = decoded;
  out->frames = frames;
  out->sample_rate = rate;
  return 0;
}

int wav_read(const char* path, WavAudio* out, char* error, size_t error_size) {
  memset(out, 0, sizeof *out);
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    set_error(error, error_size, "cannot open '%s'", path);
    return 1;
  }
  uint8_t* data = NULL;
  size_t size = 0;
  int failed = fseek(file, 0, SEEK_END) != 0;
  /* The length comes from seeking to the end, so the input must be seekable. A failed seek is
     carried on as -1, which makes the next line fail as well. */
  long length = failed ? -1 : ftell(file);
  failed = length < 0 || fseek(file, 0, SEEK_SET) != 0;
  if (!failed) {
    size = (size_t)length;
    data = malloc(size > 0 ? size : 1);
    failed = data == NULL || fread(data, 1, size, file) != size;
  }
  fclose(file);
  int result = 1;
  if (failed) {
    set_error(error, error_size, "cannot read '%s'", path);
  } else {
    result = wav_decode(data, size, out, error, error_size);
  }
  free(data);
  return result;
}

int wav_write_float(const char* path, const float* samples, size_t frames, uint32_t sample_rate,
                    char* error, size_t error_size) {
  /* RIFF, an 18-byte fmt chunk and the fact chunk that float formats carry. */
  enum { HEADER = 12 + 8 + 18 + 8 + 4 + 8 };
  /* Keeps both 32-bit size fields from overflowing: the header takes 58 bytes, so at most
     1073741809 samples fit. */
  if (frames > (UINT32_MAX - HEADER) / 4) {
    set_error(error, error_size, "%zu samples do not fit in a WAV file", frames);
    return 1;
  }
  const uint32_t data_size = (uint32_t)(frames * 4);
  uint8_t header[HEADER];
  memcpy(header, "RIFF", 4);
  /* The RIFF size leaves out its own first 8 bytes: 6 samples give 50 + 24 = 74. */
  put_u32(header + 4, HEADER - 8 + data_size);
  memcpy(header + 8, "WAVEfmt ", 8);
  put_u32(header + 16, 18);
  put_u16(header + 20, FORMAT_FLOAT);
  put_u16(header + 22, 1);
  put_u32(header + 24, sample_rate);
  put_u32(header + 28, sample_rate * 4);
  put_u16(header + 32, 4);
  put_u16(header + 34, 32);
  /* No extension bytes follow, but the field itself is what makes this chunk 18 bytes long instead
     of 16. */
  put_u16(header + 36, 0);
  memcpy(header + 38, "fact", 4);
  put_u32(header + 42, 4);
  put_u32(header + 46, (uint32_t)frames);
  memcpy(header + 50, "data", 4);
  put_u32(header + 54, data_size);

  FILE* file = fopen(path, "wb");
  if (file == NULL) {
    set_error(error, error_size, "cannot create '%s'", path);
    return 1;
  }
  int failed = fwrite(header, 1, sizeof header, file) != sizeof header;
  for (size_t i = 0; i < frames && !failed; ++i) {
    uint32_t bits_le;
    uint8_t bytes[4];
    memcpy(&bits_le, &samples[i], sizeof bits_le);
    put_u32(bytes, bits_le);
    failed = fwrite(bytes, 1, sizeof bytes, file) != sizeof bytes;
  }
  /* fclose stands first so that it runs even after a failed write. It also flushes buffered data,
     so a full disk may only show up here. */
  failed = fclose(file) != 0 || failed;
  if (failed) {
    set_error(error, error_size, "cannot write '%s'", path);
    return 1;
  }
  return 0;
}

/* Clearing the pointer makes a second call harmless. The struct must have been zeroed or filled by
   a read before the first. */
void wav_free(WavAudio* audio) {
  free(audio->samples);
  audio->samples = NULL;
  audio->frames = 0;
}
