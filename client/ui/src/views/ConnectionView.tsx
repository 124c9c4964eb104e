import type { Translate } from "../i18n";
import { transportLabel } from "../labels";
import type { ClientCache, ConnectionItem, NodeSelection, Transport, TransportSelection } from "../types";
import { SectionHead } from "./SectionHead";

const TRANSPORTS: Transport[] = ["WG", "XRAY", "TUIC", "HYSTERIA2"];
const AUTO_TRANSPORT: TransportSelection = { mode: "auto", transport: null };
const AUTO_NODE: NodeSelection = { mode: "auto", nodeName: null };

interface PickerProps {
  state: ClientCache | null;
  connections: readonly ConnectionItem[];
  disabled: boolean;
  t: Translate;
}

/** The first present value: a missing or null field gives way, an empty text does not. */
function firstPresent(...values: (string | null | undefined)[]): string | undefined {
  return values.find((value) => value !== null && value !== undefined) ?? undefined;
}

export function TransportPicker({
  state,
  connections,
  disabled,
  t,
  onSelect,
}: PickerProps & { onSelect(selection: TransportSelection): void }) {
  const selected = state?.selectedTransport;
  const offered = new Set(connections.map((item) => item.transport));
  return (
    <section className="workspace">
      <SectionHead title={t("transport.title")} description={t("transport.description")} />
      <div className="segmented">
        <button
          type="button"
          className={selected?.mode === "auto" ? "selected" : undefined}
          disabled={disabled}
          onClick={() => onSelect(AUTO_TRANSPORT)}
        >
          {t("general.auto")}
        </button>
        {TRANSPORTS.map((transport) => (
          <button
            key={transport}
            type="button"
            className={selected?.transport === transport ? "selected" : undefined}
            disabled={disabled || (connections.length > 0 && !offered.has(transport))}
            onClick={() => onSelect({ mode: "manual", transport })}
          >
            {transportLabel(transport)}
          </button>
        ))}
      </div>
    </section>
  );
}

export function NodePicker({
  state,
  connections,
  disabled,
  t,
  onSelect,
}: PickerProps & { onSelect(transport: TransportSelection, node: NodeSelection): void }) {
  const transport = state?.selectedTransport ?? AUTO_TRANSPORT;
  // One option per node name, where the name first appears, labelled from its last item.
  const labels = new Map<string, string>();
  for (const item of connections) labels.set(item.node.name, firstPresent(item.node.displayName, item.node.name) ?? "");
  const selectedNode = state?.selectedNode;
  const wanted = selectedNode?.mode === "manual" ? (selectedNode.nodeName ?? "") : "auto";
  const value = wanted === "auto" || labels.has(wanted) ? wanted : "auto";

  return (
    <section className="workspace">
      <SectionHead title={t("connection.title")} description={t("connection.description")} />
      <label className="field-row">
        {t("connection.node")}
        <select
          value={value}
          disabled={disabled}
          onChange={(event) => {
            const name = event.target.value;
            onSelect(transport, name === "auto" ? AUTO_NODE : { mode: "manual", nodeName: name });
          }}
        >
          <option value="auto">{t("general.auto")}</option>
          {[...labels].map(([name, label]) => (
            <option key={name} value={name}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <div className="connection-list">
        {connections.map((item, index) => (
          <button
            key={index}
            type="button"
            className="connection-row"
            disabled={disabled}
            onClick={() =>
              onSelect({ mode: "manual", transport: item.transport }, { mode: "manual", nodeName: item.node.name })
            }
          >
            <span>{firstPresent(item.node.displayName, item.node.name)}</span>
            <span>{firstPresent(item.node.city, item.node.countryCode) ?? t("general.location")}</span>
            <strong>{transportLabel(item.transport)}</strong>
            <em>{item.latencyMs ? `${item.latencyMs} ms` : t("general.noLatency")}</em>
          </button>
        ))}
      </div>
    </section>
  );
}

interface ConnectionViewProps extends PickerProps {
  onSelect(transport: TransportSelection, node: NodeSelection): void;
}

export function ConnectionView({ state, connections, disabled, t, onSelect }: ConnectionViewProps) {
  return (
    <section className="workspace">
      <TransportPicker
        state={state}
        connections={connections}
        disabled={disabled}
        t={t}
        onSelect={(selection) => onSelect(selection, state?.selectedNode ?? AUTO_NODE)}
      />
      <NodePicker state={state} connections={connections} disabled={disabled} t={t} onSelect={onSelect} />
    </section>
  );
}
