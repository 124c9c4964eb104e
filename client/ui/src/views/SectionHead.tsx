/** The head of a view: its heading over a paragraph of description. */
export function SectionHead({ title, description }: { title: string; description: string }) {
  return (
    <div className="section-head">
      <h2>{title}</h2>
      <p>{description}</p>
    </div>
  );
}
