"""Objects an instance keeps for itself in its attribute dictionary, made at first use."""


def own_object(instance, key, make):
    """The object under key in instance's attribute dictionary; make() the first time. Two
    threads asking at once get the same one."""
    attributes = instance.__dict__
    held = attributes.get(key)
    if held is None:
        held = attributes.setdefault(key, make())
    return held
