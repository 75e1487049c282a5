import pytest

from zelpyx.zelpy._file_names import checked_file_name


@pytest.mark.parametrize("name", ["a.q3d", "", b"a\0b", None, 3])
def test_names_without_nul_text_pass_unchanged(name):
    assert checked_file_name(name) is name


@pytest.mark.parametrize("name", ["a\0b.q3d", "\0"])
def test_a_nul_character_is_refused(name):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        checked_file_name(name)
