import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { bridgeToken } from './bridge/transport';
import './stores/appSettings';
import './styles/index.css';

// Take the bridge token out of the address bar before anything else runs.
bridgeToken();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
