"""LumoPipeline and the effect settings classes."""
import inspect
import json

import pytest

from audio_helpers import (BLOCK, HIGHEST_RATE, LOWEST_RATE, REFUSED_RATES, check_raises, drain, f32, in_thread,
                           rate_refused, tone)
from lumo_voice import (LumoApmConfig, LumoAudioDecoderConfig, LumoAudioEncoderConfig, LumoDecoder, LumoEffectType,
                        LumoEncoder, LumoError, LumoGainControllerVersion, LumoNoiseSuppressionLevel, LumoPipeline,
                        LumoVadConfig, LumoVadSensitivity, LumoViConfig)

OUT_OF_RANGE = "out of range integral type conversion attempted"
NS_NONE = getattr(LumoNoiseSuppressionLevel, "None")
GC_NONE = getattr(LumoGainControllerVersion, "None")


@pytest.fixture(params=["encoder", "decoder"])
def pipeline(request):
    owner = (LumoEncoder(LumoAudioEncoderConfig()) if request.param == "encoder"
             else LumoDecoder(LumoAudioDecoderConfig()))
    return owner.pipeline


def pair(sensitivity):
    return None if sensitivity is None else (sensitivity.attack_threshold, sensitivity.release_threshold)


# ---------------------------------------------------------------------------------------
# Settings classes


def test_vad_sensitivity_values():
    s = LumoVadSensitivity()
    assert pair(s) == (f32(0.9), f32(0.8))
    assert pair(LumoVadSensitivity(0.5, release_threshold=-60)) == (0.5, -60.0)
    s.attack_threshold = 0.1
    s.release_threshold = 1e40  # narrowed to 32 bits
    assert pair(s) == (f32(0.1), float("inf"))


@pytest.mark.parametrize(
    "make, voice_activity, volume_gate",
    [
        (lambda: LumoVadConfig(), (f32(0.9), f32(0.8)), None),
        (lambda: LumoVadConfig(voice_activity=None), (f32(0.9), f32(0.8)), None),
        (lambda: LumoVadConfig(LumoVadSensitivity(0.7, 0.6)), (f32(0.7), f32(0.6)), None),
        (lambda: LumoVadConfig(None, LumoVadSensitivity(-30, -40)), (f32(0.9), f32(0.8)), (-30.0, -40.0)),
        (lambda: LumoVadConfig.disabled(), None, None),
    ],
)
def test_vad_config_values(make, voice_activity, volume_gate):
    config = make()
    assert pair(config.voice_activity) == voice_activity
    assert pair(config.volume_gate) == volume_gate


def test_vad_config_holds_copies():
    given = LumoVadSensitivity(0.7, 0.6)
    config = LumoVadConfig(given)
    given.attack_threshold = 0.1
    assert pair(config.voice_activity) == (f32(0.7), f32(0.6))
    read = config.voice_activity
    assert read is not config.voice_activity
    read.attack_threshold = 0.2
    assert pair(config.voice_activity) == (f32(0.7), f32(0.6))
    config.voice_activity = read
    assert pair(config.voice_activity) == (f32(0.2), f32(0.6))
    config.voice_activity = None
    assert config.voice_activity is None
    config.volume_gate = LumoVadSensitivity(-20, -30)
    assert pair(config.volume_gate) == (-20.0, -30.0)


def test_apm_config_values():
    config = LumoApmConfig()
    assert (config.echo_canceller, config.high_pass_filter, config.transient_suppressor) == (False, False, False)
    assert config.noise_suppression_level is NS_NONE
    assert config.gain_controller_version is GC_NONE
    full = LumoApmConfig(True, True, False, LumoNoiseSuppressionLevel.High, gain_controller_version=LumoGainControllerVersion.V2)
    assert (full.echo_canceller, full.high_pass_filter, full.transient_suppressor) == (True, True, False)
    assert full.noise_suppression_level is LumoNoiseSuppressionLevel.High
    assert full.gain_controller_version is LumoGainControllerVersion.V2
    low = LumoApmConfig.with_noise_suppression(LumoNoiseSuppressionLevel.Low)
    assert (low.echo_canceller, low.high_pass_filter, low.transient_suppressor) == (False, False, False)
    assert low.noise_suppression_level is LumoNoiseSuppressionLevel.Low
    assert low.gain_controller_version is GC_NONE
    low.noise_suppression_level = LumoNoiseSuppressionLevel.VeryHigh
    low.gain_controller_version = LumoGainControllerVersion.V1
    low.transient_suppressor = True
    assert low.noise_suppression_level == 4 and low.gain_controller_version == 1 and low.transient_suppressor


def test_vi_config_values():
    config = LumoViConfig()
    assert (config.enabled, config.attenuation_limit_db) == (True, 100.0)
    config.enabled = False
    config.attenuation_limit_db = 0.1
    assert (config.enabled, config.attenuation_limit_db) == (False, f32(0.1))
    assert LumoViConfig(False, 12).attenuation_limit_db == 12.0


SETTINGS_ERRORS = [
    (lambda: LumoApmConfig(noise_suppression_level=2), TypeError,
     "'int' object is not an instance of 'LumoNoiseSuppressionLevel'", "noise_suppression_level"),
    (lambda: LumoApmConfig(noise_suppression_level=None), TypeError,
     "'None' is not an instance of 'LumoNoiseSuppressionLevel'", "noise_suppression_level"),
    (lambda: LumoApmConfig(gain_controller_version=LumoNoiseSuppressionLevel.Low), TypeError,
     "'LumoNoiseSuppressionLevel' object is not an instance of 'LumoGainControllerVersion'", "gain_controller_version"),
    (lambda: LumoApmConfig.with_noise_suppression(3), TypeError,
     "'int' object is not an instance of 'LumoNoiseSuppressionLevel'", "level"),
    (lambda: setattr(LumoApmConfig(), "gain_controller_version", 0), TypeError,
     "'int' object is not an instance of 'LumoGainControllerVersion'", "gain_controller_version"),
    (lambda: LumoApmConfig(echo_canceller=1), TypeError, None, "echo_canceller"),
    (lambda: setattr(LumoApmConfig(), "high_pass_filter", None), TypeError, None, "high_pass_filter"),
    (lambda: LumoApmConfig(False, False, "x"), TypeError, None, "transient_suppressor"),
    (lambda: LumoVadConfig(voice_activity=LumoViConfig()), TypeError,
     "'LumoViConfig' object is not an instance of 'LumoVadSensitivity'", "voice_activity"),
    (lambda: LumoVadConfig(volume_gate=(0.5, 0.4)), TypeError,
     "'tuple' object is not an instance of 'LumoVadSensitivity'", "volume_gate"),
    (lambda: setattr(LumoVadConfig(), "volume_gate", 1), TypeError,
     "'int' object is not an instance of 'LumoVadSensitivity'", "volume_gate"),
    (lambda: LumoVadSensitivity("x"), TypeError, None, "attack_threshold"),
    (lambda: setattr(LumoVadSensitivity(), "release_threshold", None), TypeError, None, "release_threshold"),
    (lambda: LumoViConfig(enabled=0), TypeError, None, "enabled"),
    (lambda: LumoViConfig(attenuation_limit_db=[]), TypeError, None, "attenuation_limit_db"),
]


@pytest.mark.parametrize("call, exc, message, param", SETTINGS_ERRORS)
def test_settings_conversion_errors(call, exc, message, param):
    check_raises(call, exc, message, param)


@pytest.mark.parametrize(
    "obj, name",
    [(LumoVadSensitivity(), "attack_threshold"), (LumoVadConfig(), "voice_activity"),
     (LumoApmConfig(), "noise_suppression_level"), (LumoApmConfig(), "echo_canceller"), (LumoViConfig(), "enabled")],
)
def test_settings_properties_cannot_be_deleted(obj, name):
    with pytest.raises(AttributeError) as info:
        delattr(obj, name)
    assert str(info.value) == "property has no deleter"


def test_reentrant_read_during_a_setter_is_refused():
    s = LumoVadSensitivity()

    class Sneaky:
        def __float__(self):
            return s.attack_threshold

    with pytest.raises(RuntimeError) as info:
        s.release_threshold = Sneaky()
    assert str(info.value) == "Already mutably borrowed"
    assert pair(s) == (f32(0.9), f32(0.8))


# ---------------------------------------------------------------------------------------
# LumoPipeline


def test_insert_vad_and_lookups(pipeline):
    assert pipeline.effect_count == 0
    effect = pipeline.insert_vad(0, LumoVadConfig())
    assert isinstance(effect, int) and 0 < effect < 2**31
    assert pipeline.effect_count == 1
    assert pipeline.get_effect_id(0) == effect
    assert pipeline.get_effect_index(effect) == 0
    assert pipeline.get_effect_type(effect) is LumoEffectType.Vad


def test_index_errors(pipeline):
    with pytest.raises(LumoError) as info:
        pipeline.insert_vad(2, LumoVadConfig())
    assert str(info.value) == "index 2 out of bounds for index (max: 0)"
    with pytest.raises(LumoError) as info:
        pipeline.get_effect_id(0)
    assert str(info.value) == "index 0 out of bounds for index (max: 0)"
    effect = pipeline.insert_vad(0, LumoVadConfig())
    with pytest.raises(LumoError) as info:
        pipeline.move_effect(effect, 2)
    assert str(info.value) == "index 2 out of bounds for new_index (max: 1)"
    assert pipeline.effect_count == 1


def test_unknown_ids(pipeline):
    effect = pipeline.insert_vad(0, LumoVadConfig())
    pipeline.remove_effect(effect)
    assert pipeline.effect_count == 0
    for call in (lambda: pipeline.remove_effect(effect), lambda: pipeline.get_effect_type(effect),
                 lambda: pipeline.get_effect_index(effect), lambda: pipeline.move_effect(effect, 0),
                 lambda: pipeline.set_vad_config(effect, LumoVadConfig())):
        with pytest.raises(LumoError) as info:
            call()
        assert str(info.value) == f"effect with id {effect} not found"


@pytest.mark.parametrize(
    "moves, order",
    [([("A", 2)], "BAC"), ([("A", 3)], "BCA"), ([("C", 0)], "CAB"), ([("B", 1)], "ABC"), ([("B", 2)], "ABC"),
     ([("A", 3), ("A", 0)], "ABC")],
)
def test_move_effect(pipeline, moves, order):
    ids = {name: pipeline.insert_vad(i, LumoVadConfig()) for i, name in enumerate("ABC")}
    names = {v: k for k, v in ids.items()}
    for name, index in moves:
        assert pipeline.move_effect(ids[name], new_index=index) is None
    assert "".join(names[pipeline.get_effect_id(i)] for i in range(3)) == order


def test_dump_is_compact_sorted_json(pipeline):
    assert pipeline.dump() == "[]"
    pipeline.insert_vad(0, LumoVadConfig(volume_gate=LumoVadSensitivity(-30, -40)))
    pipeline.insert_vad(0, LumoVadConfig.disabled())
    text = pipeline.dump()
    entries = json.loads(text)
    assert text == json.dumps(entries, separators=(",", ":"), sort_keys=True)
    assert entries == [
        {"buffer_size": 0, "type": "vad", "voice_activity": None, "volume_gate": None},
        {"buffer_size": 0, "type": "vad", "voice_activity": {"attack_threshold": f32(0.9), "release_threshold": f32(0.8)},
         "volume_gate": {"attack_threshold": -30.0, "release_threshold": -40.0}},
    ]


def test_set_vad_config_replaces_the_settings_with_a_copy(pipeline):
    effect = pipeline.insert_vad(0, LumoVadConfig())
    config = LumoVadConfig.disabled()
    assert pipeline.set_vad_config(effect, config) is None
    config.voice_activity = LumoVadSensitivity()
    assert json.loads(pipeline.dump())[0]["voice_activity"] is None


def test_inserted_settings_are_copies(pipeline):
    config = LumoVadConfig()
    pipeline.insert_vad(0, config)
    config.voice_activity = None
    assert json.loads(pipeline.dump())[0]["voice_activity"] is not None


def test_handles_share_one_chain_and_outlive_the_owner():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    a = encoder.pipeline
    effect = a.insert_vad(0, LumoVadConfig())
    b = encoder.pipeline
    assert b.get_effect_index(effect) == 0
    del a  # effects live in the pipeline, not in the handle
    assert encoder.pipeline.effect_count == 1
    del encoder
    assert b.effect_count == 1
    b.remove_effect(effect)
    assert b.effect_count == 0


def test_vad_effect_processes_encoder_audio():
    # A gate that never opens: every block is silence, and nothing is sent.
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    config = LumoVadConfig(volume_gate=LumoVadSensitivity(10.0, 5.0))
    config.voice_activity = None
    effect = encoder.pipeline.insert_vad(0, config)
    encoder.push(tone(BLOCK * 5))
    assert drain(encoder) == []
    encoder.pipeline.remove_effect(effect)
    encoder.push(tone(BLOCK * 2))
    assert len(drain(encoder)) >= 2


def test_pipeline_from_another_thread():
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    pipeline = decoder.pipeline
    result = in_thread(lambda: (pipeline.insert_vad(0, LumoVadConfig()), pipeline.effect_count))
    effect, count = result["value"]
    assert count == 1
    assert decoder.pipeline.get_effect_id(0) == effect


CONVERSION_ERRORS = [
    (lambda p: p.insert_vad(-1, LumoVadConfig()), OverflowError, None, "index"),
    (lambda p: p.insert_vad(2**64, LumoVadConfig()), OverflowError, None, "index"),
    (lambda p: p.insert_vad(0, LumoViConfig()), TypeError,
     "'LumoViConfig' object is not an instance of 'LumoVadConfig'", "config"),
    (lambda p: p.insert_vad(0, None), TypeError, "'None' is not an instance of 'LumoVadConfig'", "config"),
    (lambda p: p.set_vad_config(2**32, LumoVadConfig()), OverflowError, OUT_OF_RANGE, "effect_id"),
    (lambda p: p.set_vad_config(-1, LumoVadConfig()), OverflowError, OUT_OF_RANGE, "effect_id"),
    (lambda p: p.get_effect_type(1.0), TypeError, None, "effect_id"),
    (lambda p: p.remove_effect(-1), OverflowError, OUT_OF_RANGE, "effect_id"),
    (lambda p: p.move_effect(1, -1), OverflowError, None, "new_index"),
    (lambda p: p.get_effect_id("0"), TypeError, None, "index"),
    (lambda p: p.get_effect_index(2**32), OverflowError, OUT_OF_RANGE, "effect_id"),
    (lambda p: p.insert_apm(0, -1, False, LumoApmConfig()), OverflowError, OUT_OF_RANGE, "playback_sample_rate"),
    (lambda p: p.insert_apm(0, 48000, 0, LumoApmConfig()), TypeError, None, "playback_stereo"),
    (lambda p: p.insert_apm(0, 48000, False, LumoVadConfig()), TypeError,
     "'LumoVadConfig' object is not an instance of 'LumoApmConfig'", "config"),
    (lambda p: p.insert_vi(0, LumoApmConfig()), TypeError,
     "'LumoApmConfig' object is not an instance of 'LumoViConfig'", "config"),
    (lambda p: p.update_apm_playback(1, "abc", 0), TypeError, None, "samples"),
    (lambda p: p.update_apm_playback(1, [0.0], -1), OverflowError, None, "delay_ms"),
    (lambda p: p.set_apm_config(1, LumoViConfig()), TypeError,
     "'LumoViConfig' object is not an instance of 'LumoApmConfig'", "config"),
    (lambda p: p.set_vi_config(1, LumoVadConfig()), TypeError,
     "'LumoVadConfig' object is not an instance of 'LumoViConfig'", "config"),
]


@pytest.mark.parametrize("call, exc, message, param", CONVERSION_ERRORS)
def test_conversion_errors_change_nothing(pipeline, call, exc, message, param):
    effect = pipeline.insert_vad(0, LumoVadConfig())
    before = pipeline.dump()
    check_raises(lambda: call(pipeline), exc, message, param)
    assert pipeline.dump() == before
    assert pipeline.get_effect_id(0) == effect


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.insert_vad(0), "LumoPipeline.insert_vad() missing 1 required positional argument: 'config'"),
        (lambda p: p.insert_apm(0, 48000),
         "LumoPipeline.insert_apm() missing 2 required positional arguments: 'playback_stereo' and 'config'"),
        (lambda p: p.dump(1), "LumoPipeline.dump() takes 0 positional arguments but 1 was given"),
        (lambda p: p.remove_effect(id=1), "LumoPipeline.remove_effect() got an unexpected keyword argument 'id'"),
        (lambda p: p.move_effect(1, 0, effect_id=1),
         "LumoPipeline.move_effect() got multiple values for argument 'effect_id'"),
    ],
)
def test_argument_errors(pipeline, call, message):
    with pytest.raises(TypeError) as info:
        call(pipeline)
    assert str(info.value) == message


def test_pipeline_cannot_be_constructed():
    with pytest.raises(TypeError):
        LumoPipeline()


# ---------------------------------------------------------------------------------------
# Python shape


PIPELINE_METHODS = [
    ("insert_vad", "(index, config)", "Insert a Voice Activity Detection effect."),
    ("insert_apm", "(index, playback_sample_rate, playback_stereo, config)",
     "Insert an Audio Processing Module effect"),
    ("insert_vi", "(index, config)", "Insert a Voice Isolation effect."),
    ("update_apm_playback", "(effect_id, samples, delay_ms)", "Feed played-out audio"),
    ("set_vad_config", "(effect_id, config)", "Update the configuration of a VAD effect."),
    ("set_apm_config", "(effect_id, config)", "Update the configuration of an APM effect."),
    ("set_vi_config", "(effect_id, config)", "Update the configuration of a Voice Isolation effect."),
    ("get_effect_type", "(effect_id)", "Get the type of an effect."),
    ("remove_effect", "(effect_id)", "Remove an effect from the pipeline."),
    ("move_effect", "(effect_id, new_index)", "Move an effect"),
    ("get_effect_id", "(index)", "Get the id of the effect at a position"),
    ("get_effect_index", "(effect_id)", "Get the position of an effect"),
    ("dump", "()", "Dump the pipeline configuration as a JSON string."),
]


@pytest.mark.parametrize("name, signature, doc", PIPELINE_METHODS)
def test_pipeline_method_signatures_and_docs(pipeline, name, signature, doc):
    method = getattr(pipeline, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.startswith(doc)


def test_pipeline_members_in_order():
    assert [m for m in vars(LumoPipeline) if not m.startswith("__")] == [
        name for name, _, _ in PIPELINE_METHODS] + ["effect_count"]
    assert LumoPipeline.effect_count.__doc__ == "Get the number of effects in the pipeline."
    assert LumoPipeline.__doc__.startswith("LUMO audio processing pipeline.")


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (LumoVadConfig, "(voice_activity=None, volume_gate=None)", "Configuration for Voice Activity Detection effect."),
        (LumoVadSensitivity, "(attack_threshold=0.9, release_threshold=0.8)", "Voice activity threshold configuration."),
        (LumoApmConfig,
         "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
         "noise_suppression_level=Ellipsis, gain_controller_version=Ellipsis)",
         "Configuration for Audio Processing Module effect."),
        (LumoViConfig, "(enabled=True, attenuation_limit_db=100.0)", "Configuration for the Voice Isolation effect."),
        (LumoVadConfig.disabled, "()", "Create a configuration that disables VAD entirely."),
        (LumoApmConfig.with_noise_suppression, "(level)", "Create a configuration with noise suppression enabled."),
    ],
)
def test_settings_signatures_and_docs(cls, signature, doc):
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__.startswith(doc)


def test_apm_text_signature_shows_the_enumeration_defaults_as_ellipsis():
    assert LumoApmConfig.__text_signature__.endswith("noise_suppression_level=..., gain_controller_version=...)")


def test_settings_property_docs():
    assert LumoVadSensitivity.attack_threshold.__doc__ == "Threshold for triggering voice activity detection"
    assert LumoVadSensitivity.release_threshold.__doc__ == "Threshold for releasing voice activity detection"
    assert LumoApmConfig.echo_canceller.__doc__ == "Enable echo cancellation"
    assert LumoViConfig.enabled.__doc__ == "Whether the effect is active"
    assert [m for m in vars(LumoApmConfig) if not m.startswith("__")] == [
        "with_noise_suppression", "echo_canceller", "high_pass_filter", "transient_suppressor",
        "noise_suppression_level", "gain_controller_version"]


def test_enumeration_members():
    assert repr(GC_NONE) == "LumoGainControllerVersion.None" and int(GC_NONE) == 0
    assert LumoNoiseSuppressionLevel.VeryHigh == 4
    assert [int(m) for m in (LumoEffectType.Vad, LumoEffectType.Apm, LumoEffectType.Vi, LumoEffectType.Custom)] == [
        0, 1, 2, 3]


# ---------------------------------------------------------------------------------------
# Voice isolation


@pytest.fixture(scope="module")
def vi_keeper():
    """An effect that keeps the loaded model alive, so the tests' own effects copy it."""
    keeper = LumoEncoder(LumoAudioEncoderConfig()).pipeline
    keeper.insert_vi(0, LumoViConfig())
    return keeper


def test_insert_vi_and_configure(vi_keeper, pipeline):
    vad = pipeline.insert_vad(0, LumoVadConfig())
    config = LumoViConfig(enabled=False, attenuation_limit_db=6.0)
    vi = pipeline.insert_vi(1, config)
    config.enabled = True  # the effect holds a copy
    assert pipeline.get_effect_type(vi) is LumoEffectType.Vi
    assert json.loads(pipeline.dump())[1] == {"attenuation_limit_db": 6.0, "enabled": False, "failed": False,
                                              "type": "vi"}
    assert pipeline.set_vi_config(vi, LumoViConfig(True, 12.5)) is None
    assert json.loads(pipeline.dump())[1] == {"attenuation_limit_db": 12.5, "enabled": True, "failed": False,
                                              "type": "vi"}
    for call, kind in ((lambda: pipeline.set_vi_config(vad, LumoViConfig()), "Vi"),
                       (lambda: pipeline.set_vad_config(vi, LumoVadConfig()), "Vad")):
        with pytest.raises(LumoError) as info:
            call()
        assert str(info.value) == f"effect is not of type {kind}"
    with pytest.raises(LumoError) as info:
        pipeline.insert_vi(3, LumoViConfig())
    assert str(info.value) == "index 3 out of bounds for index (max: 2)"
    pipeline.remove_effect(vi)
    with pytest.raises(LumoError) as info:
        pipeline.set_vi_config(vi, LumoViConfig())
    assert str(info.value) == f"effect with id {vi} not found"


def test_voice_isolation_in_the_audio_path(vi_keeper):
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    encoder.pipeline.insert_vi(0, LumoViConfig())
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    decoder.pipeline.insert_vi(0, LumoViConfig(attenuation_limit_db=20.0))
    encoder.push(tone(BLOCK * 10))
    packets = drain(encoder)
    assert len(packets) == 10
    for data, _, _ in packets:
        decoder.push(data)
    samples, _ = decoder.pop(BLOCK * 5)
    assert len(samples) == BLOCK * 5
    assert all(abs(s) <= 1.5 for s in samples)
    assert json.loads(decoder.pipeline.dump())[0]["failed"] is False


# ---------------------------------------------------------------------------------------
# Echo, noise and gain processing


def apm_dump(pipeline, index):
    return json.loads(pipeline.dump())[index]


OFF_CONFIG = {
    "capture_level_adjustment_enabled": False, "echo_canceller_enabled": False, "gain_controller_version": None,
    "high_pass_filter_enabled": False, "noise_suppression_level": None, "pre_amplifier_enabled": False,
    "transient_suppression_enabled": False, "voice_activity_detection_mode": None,
}


def test_insert_apm_with_default_settings(pipeline):
    effect = pipeline.insert_apm(0, 48000, False, LumoApmConfig())
    assert 0 < effect < 2**31
    assert pipeline.get_effect_type(effect) is LumoEffectType.Apm
    assert apm_dump(pipeline, 0) == {"config": OFF_CONFIG, "sample_rate": 48000, "stereo": False, "type": "apm"}


@pytest.mark.parametrize(
    "config, expected",
    [
        (lambda: LumoApmConfig(echo_canceller=True, high_pass_filter=True,
                               noise_suppression_level=LumoNoiseSuppressionLevel.High,
                               gain_controller_version=LumoGainControllerVersion.V2),
         dict(echo_canceller_enabled=True, high_pass_filter_enabled=True, noise_suppression_level="High",
              gain_controller_version="V2")),
        (lambda: LumoApmConfig(transient_suppressor=True, gain_controller_version=LumoGainControllerVersion.V1),
         dict(transient_suppression_enabled=True, gain_controller_version="V1")),
        (lambda: LumoApmConfig.with_noise_suppression(LumoNoiseSuppressionLevel.Low), dict(noise_suppression_level="Low")),
        (lambda: LumoApmConfig.with_noise_suppression(LumoNoiseSuppressionLevel.Moderate),
         dict(noise_suppression_level="Moderate")),
        (lambda: LumoApmConfig.with_noise_suppression(LumoNoiseSuppressionLevel.VeryHigh),
         dict(noise_suppression_level="VeryHigh")),
        (lambda: LumoApmConfig.with_noise_suppression(NS_NONE), dict()),
    ],
)
def test_apm_settings_reach_the_effect(pipeline, config, expected):
    effect = pipeline.insert_apm(0, 16000, True, config())
    assert apm_dump(pipeline, 0) == {"config": {**OFF_CONFIG, **expected}, "sample_rate": 16000, "stereo": True,
                                     "type": "apm"}
    # Reconfiguring with the same settings on a fresh effect gives the same packed form.
    other = pipeline.insert_apm(1, 48000, False, LumoApmConfig())
    pipeline.set_apm_config(other, config())
    assert apm_dump(pipeline, 1)["config"] == apm_dump(pipeline, 0)["config"]
    pipeline.set_apm_config(effect, LumoApmConfig())
    assert apm_dump(pipeline, 0)["config"] == OFF_CONFIG


def test_apm_operations_check_the_effect_kind(pipeline):
    vad = pipeline.insert_vad(0, LumoVadConfig())
    apm = pipeline.insert_apm(1, 48000, False, LumoApmConfig())
    for call, kind in ((lambda: pipeline.set_apm_config(vad, LumoApmConfig()), "Apm"),
                       (lambda: pipeline.update_apm_playback(vad, [0.0] * 10, 20), "Apm"),
                       (lambda: pipeline.set_vad_config(apm, LumoVadConfig()), "Vad")):
        with pytest.raises(LumoError) as info:
            call()
        assert str(info.value) == f"effect is not of type {kind}"
    missing = next(i for i in (1, 2, 3) if i not in (vad, apm))
    with pytest.raises(LumoError) as info:
        pipeline.update_apm_playback(missing, [0.0], 0)
    assert str(info.value) == f"effect with id {missing} not found"
    with pytest.raises(LumoError) as info:
        pipeline.insert_apm(5, 48000, False, LumoApmConfig())
    assert str(info.value) == "index 5 out of bounds for index (max: 2)"


@pytest.mark.parametrize("rate, stereo", [(rate, i % 2 == 1) for i, rate in enumerate(REFUSED_RATES)])
def test_insert_apm_refuses_a_playback_rate_the_converter_cannot_take(pipeline, rate, stereo):
    effect = pipeline.insert_vad(0, LumoVadConfig())
    before = pipeline.dump()
    with pytest.raises(LumoError) as info:
        pipeline.insert_apm(0, rate, stereo, LumoApmConfig())
    assert str(info.value) == rate_refused(rate)
    assert pipeline.dump() == before
    assert pipeline.get_effect_id(0) == effect


@pytest.mark.parametrize("rate, stereo", [(LOWEST_RATE, False), (LOWEST_RATE, True), (HIGHEST_RATE, False)])
def test_playback_at_the_edge_rates(pipeline, rate, stereo):
    effect = pipeline.insert_apm(0, rate, stereo, LumoApmConfig(echo_canceller=True))
    assert apm_dump(pipeline, 0)["sample_rate"] == rate
    signal = tone(rate // 10, freq=50.0, rate=rate)
    assert pipeline.update_apm_playback(effect, [s for s in signal for _ in range(2)] if stereo else signal, 20) is None


def test_apm_in_the_audio_path():
    encoder = LumoEncoder(LumoAudioEncoderConfig())
    pipeline = encoder.pipeline
    effect = pipeline.insert_apm(0, 48000, False, LumoApmConfig(
        echo_canceller=True, high_pass_filter=True, noise_suppression_level=LumoNoiseSuppressionLevel.Moderate))
    for _ in range(10):
        assert pipeline.update_apm_playback(effect, tone(BLOCK), delay_ms=40) is None
        encoder.push(tone(BLOCK, freq=300.0))
    packets = drain(encoder)
    assert len(packets) == 10
    decoder = LumoDecoder(LumoAudioDecoderConfig())
    for data, _, _ in packets:
        decoder.push(data)
    samples, _ = decoder.pop(BLOCK * 4)
    assert all(abs(s) <= 1.5 for s in samples)
