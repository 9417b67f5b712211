"""The record file: every writer, read back by the parser, and its failures."""

import numpy as np
import pytest

import kalibro


@pytest.fixture
def record(tmp_path):
    path = tmp_path / "record.txt"
    path.write_text("")
    return path


def test_every_writer_round_trips(record):
    scale = np.array([0.1, 0.00001, 123456.789], np.float32)
    offset = np.array([0, -3, 7], np.int32)
    kalibro.write_activation_factors(str(record), "conv1", 0.0123456791, -3)  # creates the record
    kalibro.write_weight_factors(record, "conv1", scale, offset)
    kalibro.write_shift_bits(record, "conv1", np.array([1, 16, -1], np.int32))
    kalibro.write_nuq_record(record, "fc", scale[:2], offset[:2], np.array([-7, 0, 9], np.int32))
    kalibro.write_balance_factors(record, "fc", np.array([0.5, 2.0], np.float32))
    records = kalibro.read_records(record)
    assert list(records) == ["conv1", "fc"]
    conv = records["conv1"]
    assert conv["scale_d"] == float(np.float32(0.0123456791)) and conv["offset_d"] == -3
    assert conv["scale_w"].tobytes() == scale.tobytes() and conv["offset_w"].tolist() == [0, -3, 7]
    assert conv["shift_bit"].dtype == np.uint64 and conv["shift_bit"].tolist() == [1, 16, 2 ** 64 - 1]
    assert conv["dst_type"] == "INT8"
    fc = records["fc"]
    assert fc["cluster"].tolist() == [-7, 0, 9] and fc["tensor_balance_factor"].tolist() == [0.5, 2.0]
    text = record.read_text()
    assert "    scale_w: 0.100000001\n    scale_w: 9.99999975e-06\n    scale_w: 123456.789\n" in text
    assert "    shift_bit: 18446744073709551615\n" in text


def test_shift_bits_of_a_missing_layer_create_nothing(record):
    kalibro.write_shift_bits(record, "absent", np.array([3], np.int32))
    assert kalibro.read_records(record) == {}


def test_missing_file_and_unparsable_file(tmp_path, record):
    missing = tmp_path / "missing.txt"
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.read_records(missing)
    assert (info.value.status, info.value.code, info.value.function) == ("RECORD_PATH_ERROR", 5, "read_records")
    with pytest.raises(kalibro.KalibroError):
        kalibro.write_weight_factors(missing, "l", np.ones(1, np.float32), np.zeros(1, np.int32))
    assert not missing.exists()
    text = 'record {\n  key: "l"\n  value {\n    op_data_type: \'INT8\'\n  }\n}\n'
    record.write_text(text)
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.read_records(record)
    assert info.value.status == "UNKNOWN_KEY_ERROR" and info.value.code == 14
    with pytest.raises(kalibro.KalibroError):
        kalibro.write_activation_factors(record, "l", 1.0, 0)
    assert record.read_text() == text


def test_writer_arguments_are_checked_first(record):
    with pytest.raises(TypeError, match="float32"):
        kalibro.write_weight_factors(record, "l", np.ones(2), np.zeros(2, np.int32))
    with pytest.raises(ValueError, match="same length"):
        kalibro.write_weight_factors(record, "l", np.ones(2, np.float32), np.zeros(3, np.int32))
    with pytest.raises(TypeError, match="ndarray"):
        kalibro.write_shift_bits(record, "l", [1, 2])
    with pytest.raises(TypeError, match="int32"):
        kalibro.write_shift_bits(record, "l", np.array([1, 2]))
    assert record.read_text() == ""
