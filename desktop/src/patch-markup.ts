// Redraws an element from markup by changing only what differs from what it
// shows. A node that is still there keeps its object: an element under the
// pointer survives a redraw (a press and its release land on the same
// element), an image is not decoded again, focus stays, and the handlers
// bound to kept elements stay bound.

/**
 * Makes the children of `target` those of `markup`. Nodes are matched by
 * position; an element matches one of the same tag and the same id (or
 * both without one), keeps its object and takes the new attributes and
 * children; anything else is replaced. A checkbox or radio button takes
 * the ticked state its markup gives.
 */
export function patchChildren(target: Element, markup: string): void {
  const template = document.createElement('template');
  template.innerHTML = markup;
  patchNodeList(target, template.content);
}

function patchNodeList(target: Node, source: Node): void {
  let current = target.firstChild;
  for (const next of [...source.childNodes]) {
    if (!current) {
      target.appendChild(next);
      continue;
    }
    if (sameNode(current, next)) {
      patchNode(current, next);
      current = current.nextSibling;
    } else {
      const after = current.nextSibling;
      target.replaceChild(next, current);
      current = after;
    }
  }
  while (current) {
    const after = current.nextSibling;
    target.removeChild(current);
    current = after;
  }
}

function sameNode(a: Node, b: Node): boolean {
  if (a.nodeType !== b.nodeType) return false;
  if (!(a instanceof Element) || !(b instanceof Element)) return true;
  return a.namespaceURI === b.namespaceURI && a.localName === b.localName && a.getAttribute('id') === b.getAttribute('id');
}

function patchNode(node: Node, source: Node): void {
  if (!(node instanceof Element) || !(source instanceof Element)) {
    if (node.nodeValue !== source.nodeValue) node.nodeValue = source.nodeValue;
    return;
  }
  patchAttributes(node, source);
  if (node instanceof HTMLInputElement && source instanceof HTMLInputElement && (node.type === 'checkbox' || node.type === 'radio')) {
    // Once the user has ticked a box its attribute no longer moves it.
    node.checked = source.defaultChecked;
  }
  patchNodeList(node, source);
}

function patchAttributes(node: Element, source: Element): void {
  for (const attr of [...node.attributes]) {
    if (!source.hasAttributeNS(attr.namespaceURI, attr.localName)) node.removeAttributeNS(attr.namespaceURI, attr.localName);
  }
  for (const attr of [...source.attributes]) {
    if (node.getAttributeNS(attr.namespaceURI, attr.localName) !== attr.value) node.setAttributeNS(attr.namespaceURI, attr.name, attr.value);
  }
}
