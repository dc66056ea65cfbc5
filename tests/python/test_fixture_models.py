"""Every container of the writer's fixture set, loaded through Model.from_file: valid ones
report what the writer put in, broken ones raise the class and message of their error code."""

import pytest

import qel_sdk
from qel_sdk import _qel_sdk
from qelmodel.fixtures import build_fixtures

_KINDS = ("Enhancement", "TseEnhancement", "Vad", "Analysis", "Identity", "Enrollment")
_NETWORKS = ("AudioInsightCrnn", "Identity", "Dfn", "DfnVad", "FastEnhancer", "ObservabilityUnet",
             "TitaNet")
_ERRORS = {
    "ModelInvalid": (qel_sdk.ModelInvalidError,
                     "The model file is invalid or corrupted. Verify the file is correct."),
    "ModelVersionUnsupported": (qel_sdk.ModelVersionUnsupportedError,
                                "The model file version is not compatible with this SDK version."),
}


_FIXTURES = build_fixtures(7)


@pytest.fixture(scope="module")
def fixture_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixtures")
    for f in _FIXTURES:
        path = out / f.name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(f.data)
    return out


@pytest.mark.parametrize("name,expect", [(f.name, f.expect) for f in _FIXTURES],
                         ids=[f.name for f in _FIXTURES])
def test_fixture_loads_or_fails_as_written(fixture_dir, name, expect):
    path = fixture_dir / name
    if expect["expect"] == "ok":
        model = qel_sdk.Model.from_file(path)
        assert model.get_id() == expect["id"]
        info = _qel_sdk._model_info(model)
        assert _KINDS[info["kind"]] == expect["metadata"]
        assert _NETWORKS[info["network_kind"]] == expect["network"]
        assert list(info["arena_sizes"]) == list(expect["arena"])
        rate = 48000 if expect["metadata"] == "Identity" else expect["stft"][0]
        assert model.get_optimal_sample_rate() == rate
    else:
        cls, message = _ERRORS[expect["code"]]
        with pytest.raises(cls) as e:
            qel_sdk.Model.from_file(path)
        if cls is qel_sdk.ModelInvalidError:
            # The class's message, then the loader's reason in parentheses.
            assert e.value.message.startswith(message + " (") and e.value.message.endswith(")")
            assert len(e.value.message) > len(message) + 3
        else:
            assert e.value.message == message
        assert type(e.value) is cls
