import { AxiosError, AxiosHeaders, type AxiosAdapter, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';

export interface SeenRequest {
  method: string;
  url: string;
  auth: string | null;
  body: unknown;
}

/** An answer: its status, its body and, when given, its headers (names in lower case, as axios has them). */
export interface Answer {
  status: number;
  body: unknown;
  headers?: Record<string, string>;
}

export type Handler = (req: SeenRequest) => Promise<Answer> | Answer;

/** An in-memory HTTP server for axios: records every request and answers through the handler. */
export function fakeServer(handler: Handler) {
  const seen: SeenRequest[] = [];
  const adapter: AxiosAdapter = async (config: InternalAxiosRequestConfig) => {
    const headers = AxiosHeaders.from(config.headers);
    const raw = config.url ?? '';
    const url = /^https?:\/\//.test(raw) ? raw : `${config.baseURL ?? ''}${raw}`;
    const req: SeenRequest = {
      method: (config.method ?? 'get').toUpperCase(),
      url,
      auth: (headers.get('Authorization') as string | undefined) ?? null,
      body: typeof config.data === 'string' ? JSON.parse(config.data) : config.data,
    };
    seen.push(req);
    const { status, body, headers: answerHeaders } = await handler(req);
    const response: AxiosResponse = {
      data: body,
      status,
      statusText: String(status),
      headers: answerHeaders ?? {},
      config,
      request: {},
    };
    const ok = config.validateStatus ? config.validateStatus(status) : status >= 200 && status < 300;
    if (!ok) {
      throw new AxiosError(`Request failed with status code ${status}`, 'ERR_BAD_RESPONSE', config, {}, response);
    }
    return response;
  };
  return { adapter, seen };
}

/** A promise with its resolve exposed, to hold an answer until the test releases it. */
export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
