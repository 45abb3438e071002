import { render } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router-dom';
import { App as AntApp, ConfigProvider } from 'antd';
import zhCN from 'antd/es/locale/zh_CN';
import { ROUTES } from '../shell/routes';

/** Renders the whole route table at one address. */
export function renderApp(path: string) {
  const router = createMemoryRouter(ROUTES, { initialEntries: [path], future: { v7_relativeSplatPath: true } });
  const view = render(
    <ConfigProvider locale={zhCN}>
      <AntApp>
        <RouterProvider router={router} future={{ v7_startTransition: true }} />
      </AntApp>
    </ConfigProvider>,
  );
  return { ...view, router };
}
