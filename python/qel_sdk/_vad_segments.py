"""Speech segments of a whole recording, from the block-by-block detector."""

import numpy as np

from . import _qel_sdk

# Keyword names of vad_segments() for the detector parameters.
_PARAMETERS = {
    "speech_hold_duration": _qel_sdk.VadParameter.SpeechHoldDuration,
    "sensitivity": _qel_sdk.VadParameter.Sensitivity,
    "minimum_speech_duration": _qel_sdk.VadParameter.MinimumSpeechDuration,
}


class VadTrack:
    """Per-block results of one pass of a detector over a recording.

    ``probabilities[k]`` and ``decisions[k]`` describe the input samples
    ``[k * block - delay, (k + 1) * block - delay)``: the prediction delay is already
    accounted for by that placement.
    """

    def __init__(self, probabilities, decisions, block, delay, sample_rate, length):
        self.probabilities = probabilities
        self.decisions = decisions
        self.block = block
        self.delay = delay
        self.sample_rate = sample_rate
        self.length = length

    def block_starts(self):
        """Start of each block's span in seconds (negative for the first ones)."""
        k = np.arange(len(self.decisions), dtype=np.float64)
        return (k * self.block - self.delay) / self.sample_rate

    def segments(self):
        """(start, end) seconds of each run of speech, clipped to the recording."""
        d = np.concatenate(([False], self.decisions, [False]))
        edges = np.flatnonzero(d[1:] != d[:-1])
        duration = self.length / self.sample_rate
        out = []
        for a, b in zip(edges[::2], edges[1::2]):
            # Python floats, not NumPy scalars: edges are NumPy integers.
            start = max(0.0, float(a * self.block - self.delay) / self.sample_rate)
            end = min(duration, float(b * self.block - self.delay) / self.sample_rate)
            if end > start:
                out.append((start, end))
        return out


def _mono_samples(audio):
    samples = np.asarray(audio, dtype=np.float32)
    if samples.ndim != 1:
        raise TypeError(f"argument 'audio': expected a one-dimensional array, got {samples.ndim} "
                        "dimensions")
    return samples


def track(model, audio, sample_rate, parameters=None, block_size=None, progress=None):
    """Runs a detector over ``audio`` as an audio callback would and records every block.

    ``parameters`` maps VadParameter members to values; ``progress`` is called with the
    number of blocks done after each block.
    """
    samples = _mono_samples(audio)
    config = _qel_sdk.ProcessorConfig.optimal(model, sample_rate, block_size)
    vad = _qel_sdk.Vad(model, config)
    context = vad.get_context()
    for parameter, value in (parameters or {}).items():
        context.set_parameter(parameter, value)
    block = config.block_size
    delay = context.get_prediction_delay()
    # Extra blocks of silence let the decisions about the last samples come out.
    blocks = -(-(len(samples) + delay) // block)
    padded = np.zeros(blocks * block, dtype=np.float32)
    padded[: len(samples)] = samples
    probabilities = np.empty(blocks, dtype=np.float32)
    decisions = np.empty(blocks, dtype=bool)
    for k in range(blocks):
        vad.process(padded[k * block:(k + 1) * block])
        probabilities[k] = context.raw_vad_probability()
        decisions[k] = context.is_speech_detected()
        if progress is not None:
            progress(k + 1)
    return VadTrack(probabilities, decisions, block, delay, sample_rate, len(samples))


def vad_segments(model, audio, sample_rate, **parameters):
    """The speech segments of a recording, as (start, end) times in seconds.

    Runs a voice activity detector over the whole of ``audio`` (one-dimensional samples,
    converted to float32) at ``sample_rate``, with blocks of the model's hop, and places each
    decision at the audio it describes (the prediction delay is compensated).

    Args:
        model (Model): a voice activity detector model.
        audio: the samples, mono.
        sample_rate (int): their rate in Hz.
        **parameters: detector parameters to use instead of the model's defaults:
            ``sensitivity``, ``speech_hold_duration`` and ``minimum_speech_duration`` (the
            VadParameter members, in seconds for the durations).

    Returns:
        list[tuple[float, float]]: the segments in order, within the recording.

    Raises:
        TypeError: an unknown parameter name, or audio that is not one-dimensional.
        ParameterOutOfRangeError: a parameter value outside its range.
        ModelTypeUnsupportedError: the model is not a detector model.
        AudioConfigUnsupportedError: the sample rate is not supported.
    """
    return track(model, audio, sample_rate, named_parameters(parameters)).segments()


def named_parameters(parameters):
    """The VadParameter members for keyword names such as ``sensitivity``."""
    chosen = {}
    for name, value in parameters.items():
        if name not in _PARAMETERS:
            raise TypeError(f"vad_segments() got an unexpected keyword argument {name!r}")
        chosen[_PARAMETERS[name]] = value
    return chosen
