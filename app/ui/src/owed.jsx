export function OwedBoard() { return <section class="owed"><h2>owed a reply</h2></section>; }
