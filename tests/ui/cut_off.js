// What the user cannot read or reach, as a script body that returns a list (empty when everything is whole):
// ladder and tape cells whose text overflows them or that lie outside the visible width of their scroller or
// the window, and toolbar controls not wholly inside the window. Shared by the page tests in headless Chromium
// and the window test in the real view.
const cut = [];
for (const td of document.querySelectorAll('#book-body td, #tas-body td')) {
  const box = td.closest('#book-container, #tas-container');
  const right = Math.min(box.getBoundingClientRect().left + box.clientWidth, innerWidth);
  if (td.textContent && (td.scrollWidth > td.clientWidth || td.getBoundingClientRect().right > right + 0.5)) {
    cut.push('cell ' + td.textContent);
  }
}
for (const node of document.querySelectorAll('#toolbar input, #toolbar button, #status-text')) {
  const r = node.getBoundingClientRect();
  if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
    cut.push('control ' + node.id);
  }
}
return cut;
