import { useEffect, useMemo } from 'react';
import { createBrowserRouter, Outlet, RouterProvider } from 'react-router-dom';
import { App as AntApp, ConfigProvider, theme } from 'antd';
import zhCN from 'antd/es/locale/zh_CN';
import DesktopStatusBar from './desktop/DesktopStatusBar';
import DesktopTitleBar from './desktop/DesktopTitleBar';
import { isDesktop } from './desktop/runtime';
import LimitNotice from './shell/LimitNotice';
import { ROUTES } from './shell/routes';
import { useThemeStore } from './stores/theme';

/** On the desktop the routed content sits between the title bar and the status bar. */
function Frame() {
  if (!isDesktop()) return <Outlet />;
  return (
    <div className="tq-desktop-frame">
      <DesktopTitleBar />
      <div className="tq-desktop-body">
        <Outlet />
      </div>
      <DesktopStatusBar />
    </div>
  );
}

export function createAppRouter() {
  return createBrowserRouter([{ element: <Frame />, children: ROUTES }], {
    future: { v7_relativeSplatPath: true },
  });
}

export default function App() {
  const mode = useThemeStore((s) => s.mode);
  const router = useMemo(() => createAppRouter(), []);
  const dark = mode === 'dark';
  // The document root carries the theme so the page behind every route (and behind a page still
  // loading) follows it, not only the main layout.
  useEffect(() => {
    document.documentElement.dataset.theme = mode;
  }, [mode]);
  return (
    <ConfigProvider
      locale={zhCN}
      theme={{
        algorithm: dark ? theme.darkAlgorithm : theme.defaultAlgorithm,
        token: { colorPrimary: dark ? '#e8852e' : '#1677ff', borderRadius: 6 },
      }}
    >
      <AntApp notification={{ placement: 'bottomRight' }} className={`tq-app tq-theme-${mode}`}>
        <RouterProvider router={router} future={{ v7_startTransition: true }} />
        <LimitNotice />
      </AntApp>
    </ConfigProvider>
  );
}
