import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { startUp } from './startup';
import './styles.css';

startUp();

createRoot(document.getElementById('root') as HTMLElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
