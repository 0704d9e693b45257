import { render } from 'preact';
import { AppRoot } from './app.jsx';

render(<AppRoot />, document.getElementById('root'));
