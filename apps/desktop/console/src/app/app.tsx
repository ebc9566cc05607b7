import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { ToastProvider } from '@/components/toast';
import { AccessGate } from '@/features/session/access-gate';
import { LoginPage } from '@/features/auth/login-page';
import { AppLayout } from './layout/app-layout';
import { AgentPage } from '@/features/agent/agent-page';
import { BusinessPage } from '@/features/pages/business-page';
import { ALL_PAGES } from '@/features/navigation/nav-items';

export function App() {
  return (
    <ToastProvider>
      <BrowserRouter>
        <AccessGate>
          <Routes>
            <Route path="/login" element={<LoginPage />} />
            <Route element={<AppLayout />}>
              <Route index element={<Navigate to="/dashboard" replace />} />
              {ALL_PAGES.map((item) => (
                <Route
                  key={item.path}
                  path={item.path}
                  element={item.path === '/agent' ? <AgentPage /> : <BusinessPage item={item} />}
                />
              ))}
              <Route path="*" element={<Navigate to="/dashboard" replace />} />
            </Route>
          </Routes>
        </AccessGate>
      </BrowserRouter>
    </ToastProvider>
  );
}
