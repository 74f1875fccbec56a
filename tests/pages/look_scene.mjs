const sparkle = (x, y, r, colour) =>
  `<path transform="translate(${x} ${y}) scale(${r / 10})" fill="${colour}" d="M0-10C1-3 3-1 10 0 3 1 1 3 0 10-1 3-3 1-10 0-3-1-1-3 0-10Z"/>`;
export const SCENE = `<div class="scene" aria-hidden="true"><svg viewBox="0 0 320 158" width="320" height="158">
<ellipse class="scene-shadow" cx="160" cy="139" rx="70" ry="12"/>
${sparkle(62, 44, 12, "#b486ee")}${sparkle(268, 34, 8, "#b486ee")}${sparkle(252, 108, 10, "#80d867")}
<circle cx="38" cy="98" r="4" fill="#97df7b"/><circle cx="290" cy="76" r="3.5" fill="#97df7b"/>
<circle cx="84" cy="124" r="3.5" fill="#e0b6fc"/><circle cx="232" cy="16" r="3" fill="#e0b6fc"/><circle cx="24" cy="40" r="2.5" fill="#e0b6fc"/>
</svg><img src="/vosk.svg" alt="" draggable="false"></div>`;
