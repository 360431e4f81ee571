// The process-wide lock under which every codec context is opened and closed.
#pragma once

struct AVCodecContext;
struct AVCodec;
struct AVDictionary;

extern void* g_codec_mutex;

int avcodec_thread_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);
int avcodec_thread_close(AVCodecContext* ctx);
