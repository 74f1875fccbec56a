"""The message sound in the page folder: its format, and that its generator still makes it."""
import os
import subprocess
import sys
import tempfile
import unittest
import wave

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SOUND = os.path.join(TOP, "dist", "incoming.wav")
GENERATOR = os.path.join(TOP, "tools", "pages", "make_incoming_wav.py")


class IncomingSound(unittest.TestCase):
    def test_is_stereo_16_bit_pcm_at_44100_hz_of_17810_frames(self):
        with wave.open(SOUND, "rb") as sound:
            self.assertEqual(
                (sound.getnchannels(), sound.getsampwidth(), sound.getframerate(), sound.getnframes(), sound.getcomptype()),
                (2, 2, 44_100, 17_810, "NONE"))
            samples = sound.readframes(sound.getnframes())
        self.assertEqual(len(samples), 71_240)
        # It fades in and out: the first and the last frame are silent.
        self.assertEqual((samples[:4], samples[-4:]), (bytes(4), bytes(4)))

    def test_the_generator_makes_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as folder:
            made = os.path.join(folder, "incoming.wav")
            subprocess.run([sys.executable, GENERATOR, made], check=True)
            with open(made, "rb") as a, open(SOUND, "rb") as b:
                self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
