/*
 * Supplies fallback behaviour for audio players: startPlay stores the format but leaves m_bStarted
 * alone, so a derived class has to set it.
 */
#include "media/audio_play.h"

CAudioPlay::CAudioPlay() : m_bStarted(false), m_nSamplerate(8000), m_nChannels(1) {}

CAudioPlay::~CAudioPlay() {}

int CAudioPlay::startPlay(int samplerate, int channels) {
  m_nSamplerate = samplerate;
  m_nChannels = channels;
  return 0;
}

void CAudioPlay::stopPlay() { m_bStarted = false; }

int CAudioPlay::setVolume(int) { return 0; }

int CAudioPlay::getVolume() { return 0; }

void CAudioPlay::playAudio(uint8_t*, int) {}
