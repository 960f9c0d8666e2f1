// FFmpeg demuxing, decoding and resampling for lorquin-speech. FFmpeg's own log is silenced once
// per process, so nothing it says reaches standard error.
#include "audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "speech_error.h"

namespace speech {
namespace {

void silence_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback([](void*, int, const char*, va_list) {});
  });
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The regular file at `path` opened for reading, or why it cannot be. O_NONBLOCK: opening a FIFO
// waits for a writer otherwise; its kind is checked before anything reads it.
lorquin::Result<int> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? SpeechErrc::kFileNotFound
                                               : SpeechErrc::kFileUnreadable;
  }
  struct stat st {};
  std::error_code refused;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    refused = SpeechErrc::kFileUnreadable;
  } else if (!S_ISREG(st.st_mode)) {
    refused = SpeechErrc::kNotRegularFile;
  }
  if (!refused) return fd;
  ::close(fd);
  return refused;
}

}  // namespace

struct AudioFile::State {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder;
  std::unique_ptr<SwrContext, SwrFreer> resampler;
  std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
  int stream = -1;
  // What the resampler was set up for; a decoder may change format part of the way.
  int in_rate = 0;
  int in_channels = 0;
  AVSampleFormat in_format = AV_SAMPLE_FMT_NONE;
  // Converted samples not yet handed out: at most one decoded frame's worth.
  std::vector<int16_t> pending;
  size_t pending_at = 0;
  bool input_ended = false;    // the demuxer reached the end; the decoder is draining
  bool decoder_ended = false;  // the decoder is drained and the resampler flushed

  std::error_code fill();
  std::error_code convert(const AVFrame* input);
  std::error_code flush_resampler();
  std::error_code setup_resampler(const AVFrame& f);
};

AudioFile::AudioFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

lorquin::Result<AudioFile> AudioFile::open(const std::string& path) {
  silence_ffmpeg();
  auto state = std::make_unique<State>();
  if (!state->packet || !state->frame) return std::make_error_code(std::errc::not_enough_memory);

  lorquin::Result<int> fd = open_regular_file(path);
  if (!fd) return fd.error();
  const FdCloser closer{*fd};
  // FFmpeg opens the descriptor's own file through /proc, so what it reads is the file checked
  // above even if the path is replaced meanwhile. Only the file protocol: a path is never taken
  // as a URL, and no playlist inside a file reaches the network.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* format = nullptr;
  const std::string url = "file:/proc/self/fd/" + std::to_string(*fd);
  const int opened = avformat_open_input(&format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    // The file is open already: a system error here is about /proc, the rest about the content.
    const bool system_error =
        opened == AVERROR(ENOENT) || opened == AVERROR(EACCES) || opened == AVERROR(EPERM);
    return system_error ? SpeechErrc::kFileUnreadable : SpeechErrc::kNotAudio;
  }
  state->format.reset(format);
  if (avformat_find_stream_info(format, nullptr) < 0) return SpeechErrc::kNotAudio;

  const AVCodec* codec = nullptr;
  state->stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (state->stream < 0 || codec == nullptr) return SpeechErrc::kNotAudio;
  state->decoder.reset(avcodec_alloc_context3(codec));
  if (!state->decoder) return std::make_error_code(std::errc::not_enough_memory);
  if (avcodec_parameters_to_context(state->decoder.get(),
                                    format->streams[state->stream]->codecpar) < 0 ||
      avcodec_open2(state->decoder.get(), codec, nullptr) < 0) {
    return SpeechErrc::kNotAudio;
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != state->stream) format->streams[i]->discard = AVDISCARD_ALL;
  }
  return AudioFile(std::move(state));
}

lorquin::Result<size_t> AudioFile::read(std::span<int16_t> out) {
  State& s = *state_;
  size_t done = 0;
  while (done < out.size()) {
    if (s.pending_at == s.pending.size()) {
      if (s.decoder_ended) break;
      s.pending.clear();
      s.pending_at = 0;
      if (std::error_code ec = s.fill()) return ec;
      continue;
    }
    const size_t n = std::min(out.size() - done, s.pending.size() - s.pending_at);
    std::copy_n(s.pending.begin() + static_cast<ptrdiff_t>(s.pending_at), n, out.begin() + done);
    s.pending_at += n;
    done += n;
  }
  return done;
}

// Decodes until some samples are pending or the audio has ended.
std::error_code AudioFile::State::fill() {
  while (pending.empty() && !decoder_ended) {
    const int received = avcodec_receive_frame(decoder.get(), frame.get());
    if (received == 0) {
      const std::error_code ec = convert(frame.get());
      av_frame_unref(frame.get());
      if (ec) return ec;
    } else if (received == AVERROR_EOF) {
      if (std::error_code ec = flush_resampler()) return ec;
      decoder_ended = true;
    } else if (received == AVERROR(EAGAIN)) {
      if (input_ended) return SpeechErrc::kDecodeFailed;  // a drained decoder must say EOF
      const int got = av_read_frame(format.get(), packet.get());
      if (got == AVERROR_EOF) {
        input_ended = true;
        avcodec_send_packet(decoder.get(), nullptr);  // start draining
        continue;
      }
      if (got < 0) return SpeechErrc::kDecodeFailed;
      if (packet->stream_index == stream) {
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        // A damaged packet is skipped, as FFmpeg's own tools do; the rest still decodes.
        if (sent < 0 && sent != AVERROR_INVALIDDATA) {
          av_packet_unref(packet.get());
          return SpeechErrc::kDecodeFailed;
        }
      }
      av_packet_unref(packet.get());
    } else if (received != AVERROR_INVALIDDATA) {
      return SpeechErrc::kDecodeFailed;
    }
  }
  return {};
}

std::error_code AudioFile::State::setup_resampler(const AVFrame& f) {
  if (std::error_code ec = flush_resampler()) return ec;
  AVChannelLayout in_layout{};
  if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&f.ch_layout) == 0) {
    av_channel_layout_default(&in_layout, f.ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&in_layout, &f.ch_layout) < 0) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  const int channels = in_layout.nb_channels;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* swr = nullptr;
  const int made =
      swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, kSampleRate, &in_layout,
                          static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  resampler.reset(swr);
  if (made < 0 || channels <= 0) return SpeechErrc::kDecodeFailed;
  // The mean of the channels: FFmpeg's default downmix weights channels by their position and
  // can clip when every channel carries the same signal.
  std::vector<double> matrix(static_cast<size_t>(channels), 1.0 / channels);
  if (swr_set_matrix(swr, matrix.data(), channels) < 0 || swr_init(swr) < 0) {
    return SpeechErrc::kDecodeFailed;
  }
  in_rate = f.sample_rate;
  in_channels = f.ch_layout.nb_channels;
  in_format = static_cast<AVSampleFormat>(f.format);
  return {};
}

std::error_code AudioFile::State::convert(const AVFrame* input) {
  if (input->sample_rate <= 0 || input->ch_layout.nb_channels <= 0) {
    return SpeechErrc::kDecodeFailed;
  }
  if (!resampler || input->sample_rate != in_rate || input->ch_layout.nb_channels != in_channels ||
      input->format != in_format) {
    if (std::error_code ec = setup_resampler(*input)) return ec;
  }
  const int capacity = swr_get_out_samples(resampler.get(), input->nb_samples);
  if (capacity < 0) return SpeechErrc::kDecodeFailed;
  const size_t before = pending.size();
  pending.resize(before + static_cast<size_t>(capacity));
  uint8_t* out = reinterpret_cast<uint8_t*>(pending.data() + before);
  const int got = swr_convert(resampler.get(), &out, capacity,
                              const_cast<const uint8_t**>(input->extended_data), input->nb_samples);
  if (got < 0) return SpeechErrc::kDecodeFailed;
  pending.resize(before + static_cast<size_t>(got));
  return {};
}

// Takes the samples the resampler still holds (its filter delay) into `pending`.
std::error_code AudioFile::State::flush_resampler() {
  if (!resampler) return {};
  const int capacity = swr_get_out_samples(resampler.get(), 0);
  if (capacity > 0) {
    const size_t before = pending.size();
    pending.resize(before + static_cast<size_t>(capacity));
    uint8_t* out = reinterpret_cast<uint8_t*>(pending.data() + before);
    const int got = swr_convert(resampler.get(), &out, capacity, nullptr, 0);
    if (got < 0) return SpeechErrc::kDecodeFailed;
    pending.resize(before + static_cast<size_t>(got));
  }
  resampler.reset();
  return {};
}

}  // namespace speech
