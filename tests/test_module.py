import ulmora_ext as u


def test_module_docstring_names_the_module():
    assert "ulmora_ext" in u.__doc__
    assert "\n" not in u.__doc__.strip()
