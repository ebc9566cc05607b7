import { createRoot } from 'react-dom/client';
import { App } from '@/app/app';
import { initI18n } from '@/lib/i18n';
import '@/app/app.css';

const root = createRoot(document.getElementById('root')!);
root.render(<p className="boot-loading">Loading…</p>);
void initI18n().then(() => {
  root.render(<App />);
});
