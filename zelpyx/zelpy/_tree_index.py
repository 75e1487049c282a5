"""Where a project's setters write in its tree, remembered between calls so that a call does
not search the tree again: the reference image, the start points by name, each start
point's guesses by image, the first area-of-interest node, and the start-point names taken.

Each entry is checked when used: an element that was moved, removed or given another text,
name or image since is looked up again, as is every start point of a parent, and every
guess of a start point, whose last child changed. An element added by other means before an
entry's own (an earlier reference or node, a start point or guess inserted before the last
child) is not seen."""


def _last_child(element):
    try:
        return element[-1]
    except IndexError:
        return None


class TreeIndex:
    """The entries of one tree; a tree other than the last one starts afresh."""

    def __init__(self):
        self._forget(None)
        self._names = None

    def __deepcopy__(self, memo):
        return TreeIndex()

    def __reduce__(self):
        return (TreeIndex, ())

    def _forget(self, root):
        """Starts afresh on the tree of root; the names, checked by their list, stay."""
        self._root = root
        self._reference = None
        self._startpoints = None
        self._guesses = {}
        self._first_children = {}

    def _of(self, root):
        if root is not self._root:
            self._forget(root)

    def reference_image(self, root, look_up):
        """The reference image of root: the text that look_up(root) returns (an lxml text
        result, or None), as remembered while its element and text stay as they were."""
        self._of(root)
        if self._reference is not None:
            element, files, text = self._reference
            if element.getparent() is files and files.getparent() is root and element.text == text:
                return text
        text = look_up(root)
        self._reference = None
        element = None if text is None else text.getparent()
        files = None if element is None else element.getparent()
        if files is not None and files.getparent() is root and element.text == text:
            self._reference = (element, files, str(text))
        return None if text is None else str(text)

    def startpoint(self, root, parent, tags, name):
        """The start point of that name among the children of parent (in root's tree) whose
        tag is one of tags: the first of its tag, of the last tag that has one; or None."""
        self._of(root)
        entry = self._startpoints
        if entry is None or entry[0] is not parent or entry[1] is not _last_child(parent):
            entry = self._index_startpoints(parent, tags)
        element = entry[2].get(name)
        if element is not None and (element.getparent() is not parent or element.tag not in tags
                                    or element.get("lri") != name):
            element = self._index_startpoints(parent, tags)[2].get(name)
        return element

    def added_startpoint(self, parent, element):
        """Notes element, a start point just appended to parent."""
        entry = self._startpoints
        if entry is not None and entry[0] is parent:
            entry[2][element.get("lri")] = element
            self._startpoints = (parent, element, entry[2])

    def _index_startpoints(self, parent, tags):
        chosen = {}
        for tag in tags:
            firsts = {}
            for element in parent.iterchildren(tag):
                firsts.setdefault(element.get("lri"), element)
            chosen.update(firsts)
        entry = self._startpoints = (parent, _last_child(parent), chosen)
        return entry

    def guess(self, root, startpoint, image):
        """The last guess element of startpoint (a child of root's tree) for image, or None."""
        self._of(root)
        entry = self._guesses.get(startpoint)
        if entry is None or entry[0] is not _last_child(startpoint):
            entry = self._index(startpoint)
        guess = entry[1].get(image)
        if guess is not None and (guess.getparent() is not startpoint or guess.get("img") != image):
            guess = self._index(startpoint)[1].get(image)
        return guess

    def added(self, startpoint, guess):
        """Notes guess, just appended to startpoint."""
        entry = self._guesses.get(startpoint)
        if entry is None:
            entry = self._index(startpoint)
        entry[1][guess.get("img")] = guess
        self._guesses[startpoint] = (guess, entry[1])

    def _index(self, startpoint):
        guesses = {guess.get("img"): guess for guess in startpoint.iterchildren("guess")}
        entry = self._guesses[startpoint] = (_last_child(startpoint), guesses)
        return entry

    def first_child(self, root, parent, tag):
        """parent.find(tag), parent in root's tree, as remembered while the element found
        stays a child of parent with that tag."""
        self._of(root)
        element = self._first_children.get((parent, tag))
        if element is None or element.getparent() is not parent or element.tag != tag:
            element = parent.find(tag)
            if element is not None:
                self._first_children[parent, tag] = element
        return element

    def has_startpoint_name(self, names, name):
        """Whether names (a project's start-point names) holds name."""
        return name in self._known_names(names)[3]

    def new_startpoint_name(self, names, base):
        """Appends to names (a project's start-point names) and returns the first of base,
        base_0, base_1, ... that it does not hold."""
        _, _, _, taken, tries = self._known_names(names)
        attempt = tries.get(base, -1)
        while (name := base if attempt < 0 else f"{base}_{attempt}") in taken:
            attempt += 1
        names.append(name)
        if isinstance(taken, set):
            taken.add(name)
            tries[base] = attempt
            self._names = (names, len(names), name, taken, tries)
        else:
            self._names = None
        return name

    def _known_names(self, names):
        """(names, their count, the last, the names taken, the last attempt of each base) as
        remembered while the list is the same, of the same length and last name."""
        known = self._names
        last = names[-1] if len(names) > 0 else None
        if known is None or known[0] is not names or known[1] != len(names) or known[2] is not last:
            try:
                known = (names, len(names), last, set(names), {})
            except TypeError:
                known = (names, len(names), last, names, {})
            self._names = known
        return known
