export function AgentsBoard() { return <section class="agents"><h2>agents</h2></section>; }
