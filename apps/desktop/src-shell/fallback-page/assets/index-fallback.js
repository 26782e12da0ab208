// Stands in for the page until `npm ci && npm run build` has produced apps/desktop/dist.
const popover = new URLSearchParams(window.location.search).get('view') === 'popover';
if (popover) {
  for (const element of [document.documentElement, document.body, document.getElementById('root')])
    element.style.background = 'transparent';
}
const card = document.createElement('main');
card.className = popover ? 'card popover' : 'card';
const title = document.createElement('h1');
title.textContent = 'Vexaro';
const note = document.createElement('p');
note.textContent = 'The page has not been built yet.';
card.append(title, note);
document.getElementById('root').append(card);
